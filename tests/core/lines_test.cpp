// Lines of a text, and the first of them.
#include "core/lines.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace text = quelt_lib::core::text;
using Lines = std::vector<std::string_view>;

// One carriage return is also taken from a last line without a line feed, so "a\r" gives "a". The
// default mode drops just the empty piece after the final line feed: "\n\n" gives two empty lines,
// or three with KeepEmpty.
TEST(SplitLines, EndsLinesAtLineFeedsWithTheirCarriageReturns) {
  struct Case {
    std::string_view text;
    Lines dropped, kept;  // LastLine::DropEmpty, LastLine::KeepEmpty
  } cases[] = {
      {"", {}, {""}},
      {"a", {"a"}, {"a"}},
      {"a\n", {"a"}, {"a", ""}},
      {"a\r\nb\r\n", {"a", "b"}, {"a", "b", ""}},
      {"a\r", {"a"}, {"a"}},
      {"\n\n", {"", ""}, {"", "", ""}},
      {"a\r\r\nb", {"a\r", "b"}, {"a\r", "b"}},  // one carriage return goes with the line end
      {" x \n\ty", {" x ", "\ty"}, {" x ", "\ty"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::split_lines(c.text), c.dropped) << c.text;
    EXPECT_EQ(text::split_lines(c.text, text::LastLine::KeepEmpty), c.kept) << c.text;
  }
}

// first_line keeps spaces, so the third row gives " ", while first_nonblank_line skips blank lines
// and trims the one it returns.
TEST(FirstLine, IsTheTextUpToItsFirstLineFeed) {
  struct Case {
    std::string_view text, first, nonblank;
  } cases[] = {
      {"", "", ""},
      {"one\r\ntwo", "one", "one"},
      {" \r\n  标题 \r\n正文", " ", "标题"},
      {"\n \t\n", "", ""},
      {"last\r", "last", "last"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::first_line(c.text), c.first) << c.text;
    EXPECT_EQ(text::first_nonblank_line(c.text), c.nonblank) << c.text;
  }
}

// The limit counts code points, not bytes: four characters of the first text remain. The marker
// comes on top of the limit and is added only when something was cut.
TEST(FirstLineCut, CutsTheFirstNonblankLineByCodePoints) {
  EXPECT_EQ(text::first_line_cut("\n  目标很长的一行  \nrest", 4, "…"), "目标很长…");
  EXPECT_EQ(text::first_line_cut("short", 10, "…"), "short");
  EXPECT_EQ(text::first_line_cut("abcdef", 3), "abc");
  EXPECT_EQ(text::first_line_cut(" \n ", 3, "…"), "");
}

}  // namespace
