/*
 * Checks a slot whose value can be exchanged while others still read it: get() hands out a
 * shared_ptr to a const value that later changes leave alone, and update() edits the current value
 * without dropping another thread's edit.
 */
#include "core/replaceable.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace quelt_lib::core {
namespace {

TEST(Replaceable, ReadersKeepTheCopyTheyTookAcrossASet) {
  Replaceable<std::string> empty;
  EXPECT_EQ(empty.get(), nullptr);

  Replaceable<std::string> slot(std::string("first"));
  std::shared_ptr<const std::string> held = slot.get();
  ASSERT_NE(held, nullptr);
  slot.set("second");
  EXPECT_EQ(*held, "first");
  EXPECT_EQ(*slot.get(), "second");
}

TEST(Replaceable, ChangesToDifferentPartsAreNotLost) {
  struct Parts {
    int gate = 0;
    int bridge = 0;
  };
  Replaceable<Parts> slot;
  constexpr int kRounds = 2000;
  std::thread gate([&] {
    // If two updates could start from the same old value, the later one would undo the other
    // thread's increment and a total would end below 2000.
    for (int i = 0; i < kRounds; ++i) slot.update([](Parts& p) { ++p.gate; });
  });
  std::thread bridge([&] {
    for (int i = 0; i < kRounds; ++i) slot.update([](Parts& p) { ++p.bridge; });
  });
  gate.join();
  bridge.join();
  EXPECT_EQ(slot.get()->gate, kRounds);
  EXPECT_EQ(slot.get()->bridge, kRounds);
}

}  // namespace
}  // namespace quelt_lib::core
