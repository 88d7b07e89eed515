/*
 * Checks that a text write to a clipboard held by someone else is tried up to eight times, using a
 * fake board that refuses a set number of attempts and a pause callback that records each length
 * without sleeping.
 */
#include "fsx/clipboard.hpp"

#include <gtest/gtest.h>

namespace quelt_lib::fsx {
namespace {

using std::chrono::milliseconds;

struct FakeClipboard {
  int refusals = 0;  // attempts that fail before one succeeds; -1: all of them
  std::vector<std::string> written;
  int attempts = 0;
  core::Status attempt(const std::string& text) {
    ++attempts;
    // The message carries the attempt number, so the expected error shows that the last failure is
    // reported, not the first.
    if (refusals < 0 || attempts <= refusals) return core::fail("held by attempt " + std::to_string(attempts));
    written.push_back(text);
    return {};
  }
};

TEST(WriteClipboardText, RetriesWithGrowingPauses) {
  struct Case {
    int refusals;
    std::vector<milliseconds> pauses;
    std::string error;
  };
  std::vector<milliseconds> all;
  // Eight attempts have seven pauses between them, 20 ms to 140 ms; none follows the last failure.
  for (int k = 1; k <= 7; ++k) all.push_back(milliseconds(20 * k));
  for (const Case& c : std::vector<Case>{
           {0, {}, ""},
           {2, {milliseconds(20), milliseconds(40)}, ""},
           {-1, all, "剪贴板写入失败(重试 8 次仍被占用): held by attempt 8"},
       }) {
    FakeClipboard board;
    board.refusals = c.refusals;
    std::vector<milliseconds> pauses;
    core::Status s = write_clipboard_text(
        "", [&](const std::string& t) { return board.attempt(t); }, [&](milliseconds d) { pauses.push_back(d); });
    EXPECT_EQ(pauses, c.pauses) << c.refusals;
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error();
      EXPECT_EQ(board.written, (std::vector<std::string>{""})) << "an empty text is still written";
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error(), c.error);
      EXPECT_EQ(board.attempts, 8);
    }
  }
}

}  // namespace
}  // namespace quelt_lib::fsx
