#include <gtest/gtest.h>

#include <string>

#include "state/app_state.hpp"

namespace {

using quelt_lib::OutputTail;

// Appends of many sizes against a plain model that keeps the last kCapacity bytes: the ring's
// wrap may fall anywhere in a chunk, at its very end, or be overwritten by one large chunk.
TEST(OutputTailRing, MatchesTheNewestBytesAcrossEveryWrap) {
  const size_t cap = OutputTail::kCapacity;
  const size_t sizes[] = {1, 4095, 65536, 100000, 3, cap - 1, 2, cap, 70001, cap + 5, 65536, 1, 131072, 131071};
  OutputTail tail;
  std::string model;
  uint32_t counter = 0;
  for (int round = 0; round < 3; ++round) {
    for (size_t n : sizes) {
      std::string chunk(n, '\0');
      for (char& c : chunk) c = static_cast<char>((counter++ * 2654435761u) >> 24);
      tail.append(chunk);
      model += chunk;
      if (model.size() > cap) model.erase(0, model.size() - cap);
      ASSERT_EQ(tail.size(), model.size()) << "after " << n;
      ASSERT_TRUE(tail.snapshot() == model) << "after a chunk of " << n << " in round " << round;
    }
  }
  tail.append("");
  EXPECT_TRUE(tail.snapshot() == model);
}

}  // namespace
