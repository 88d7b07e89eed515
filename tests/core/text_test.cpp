/*
 * Tests text helpers that work on UTF-8 held in plain byte strings: validation and repair,
 * trimming, replacing, counting, cutting and lower-casing. Most tests are tables of inputs with
 * the results expected. Many rows hold malformed bytes on purpose, because apart from the lossy
 * conversion, which replaces them, the helpers tested with such bytes keep them as content. White
 * space means the Unicode White_Space property, which one test compares with ICU code point by
 * code point.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <string>

namespace {

using namespace quelt_lib::core::text;

// The UTF-8 form of the replacement character U+FFFD.
const std::string kFffd = "\xEF\xBF\xBD";

std::string fffd(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += kFffd;
  return out;
}

TEST(Utf8, Validity) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain ascii", true},
      {"é日本😀", true},
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF, the last code point
      {"\xC3", false},              // cut short
      {"\xC0\x80", false},          // overlong NUL
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // a surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"a\x80" "b", false},         // a lone continuation byte
      {"\xFF", false},
  };
  // PrintToString escapes unprintable bytes, so a failing row can be identified even when its
  // input is not valid text.
  for (const auto& [bytes, valid] : cases) EXPECT_EQ(is_valid_utf8(bytes), valid) << testing::PrintToString(bytes);
}

// One replacement stands for the longest run that could still have begun a valid sequence. F0 9F
// 98 is such a beginning and gives one; in ED A0 80 the second byte can never follow ED, so the
// three bytes give three.
TEST(Utf8, LossyReplacesEachMaximalInvalidSubpart) {
  const std::pair<std::string, std::string> cases[] = {
      {"fine é", "fine é"},
      // The Unicode standard's own example of the practice.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + fffd(3) + "b" + fffd(1) + "c" + fffd(2) + "d"},
      {"\xC0\x80", fffd(2)},
      {"\xED\xA0\x80", fffd(3)},
      {"\xF0\x9F\x98", fffd(1)},         // an emoji cut short is one subpart
      {"\xF0\x9F\x98" "x", fffd(1) + "x"},
      {"\xE2\x82" "\xE2\x82\xAC", fffd(1) + "€"},
      {"\xF4\x90\x80\x80", fffd(4)},
      {"\xFF\xFE", fffd(2)},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(from_utf8_lossy(bytes), text) << testing::PrintToString(bytes);
    EXPECT_TRUE(is_valid_utf8(from_utf8_lossy(bytes)));
  }
}

TEST(Trim, UsesUnicodeWhiteSpace) {
  struct Case {
    // Here start is what trim_start returns, with white space at the back still present, and end
    // is the reverse.
    std::string in, both, start, end;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {"abc", "abc", "abc", "abc"},
      {" \t\n\r\v\f abc \t", "abc", "abc \t", " \t\n\r\v\f abc"},
      {"\u3000全角\u3000", "全角", "全角\u3000", "\u3000全角"},
      {"\u00A0x\u2003", "x", "x\u2003", "\u00A0x"},
      {"\u0085\u2028x y\u2029", "x y", "x y\u2029", "\u0085\u2028x y"},
      {"\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B"},  // zero width space is not White_Space
      {"\uFEFFx", "\uFEFFx", "\uFEFFx", "\uFEFFx"},
      {" \xFF ", "\xFF", "\xFF ", " \xFF"},  // invalid bytes are content
      {" \t ", "", "", ""},
      {"x\u3000 \t", "x", "x\u3000 \t", "x"},  // ASCII white space after a wide one
      {"全角 ", "全角", "全角 ", "全角"},
      {"a\xE2 ", "a\xE2", "a\xE2 ", "a\xE2"},  // a cut sequence before the space stays content
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim(c.in), c.both) << testing::PrintToString(c.in);
    EXPECT_EQ(trim_start(c.in), c.start) << testing::PrintToString(c.in);
    EXPECT_EQ(trim_end(c.in), c.end) << testing::PrintToString(c.in);
    // A string is blank exactly when trimming both sides leaves nothing, so the empty string
    // counts as blank.
    EXPECT_EQ(is_blank(c.in), c.both.empty()) << testing::PrintToString(c.in);
  }
}

// core/text carries its own White_Space table so that the relays load no ICU: it must be ICU's set.
TEST(Trim, WhiteSpaceIsIcusPropertyForEveryCodePoint) {
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // Surrogates are not characters of their own and have no valid UTF-8 form, so they are left
    // out.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string one;
    append_utf8(one, cp);
    // A fatal check, so a wrong table stops at the first code point that differs instead of
    // printing a failure for each one.
    ASSERT_EQ(is_blank(one), static_cast<bool>(u_isUWhiteSpace(static_cast<UChar32>(cp)))) << "U+" << std::hex << static_cast<uint32_t>(cp);
  }
}

TEST(Trim, HasWhiteSpaceFindsItAnywhere) {
  for (const char* with : {"a b", " a", "a\u3000b", "ab\u00a0", "\n"}) EXPECT_TRUE(has_white_space(with)) << with;
  for (const char* without : {"", "ab", "a-b\u200b", "模型"}) EXPECT_FALSE(has_white_space(without)) << without;
}

TEST(Trim, CollapseWhiteSpaceJoinsPiecesWithOneSpace) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\n ", ""},
      {"one", "one"},
      {"  one \n\t two  ", "one two"},
      {"a\u3000\u00A0b\u2028c", "a b c"},
      {"x\u200By", "x\u200By"},  // not White_Space
      {"\xFF  \xFE", "\xFF \xFE"},
  };
  // White space at either end disappears entirely rather than shrinking to one space, and invalid
  // bytes count as part of a word.
  for (const auto& [in, out] : cases) EXPECT_EQ(collapse_white_space(in), out) << testing::PrintToString(in);
}

// In "aaa" the match at 0 is replaced and the search goes on behind it, where a single "a" is
// left, giving "ba". An empty pattern changes nothing; otherwise it would match at every position.
TEST(Replace, EveryOccurrenceLeftToRightWithoutRescanning) {
  struct Case {
    const char* text;
    const char* from;
    const char* to;
    const char* want;
  };
  const Case cases[] = {
      {"a%b%", "%", "\\%", "a\\%b\\%"},
      {"aaa", "aa", "b", "ba"},
      {"x", "x", "xx", "xx"},  // the insert is not searched again
      {"abc", "", "-", "abc"},
      {"", "a", "b", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(replace_all(c.text, c.from, c.to), c.want) << c.text;
}

// The C1 controls are the pairs C2 80 to C2 9F. C2 A0 has the same first byte but is the no-break
// space, so the second byte decides, and a lone C2 at the end has none to look at.
TEST(Controls, C0DelAndC1ButNotOtherTwoByteCharacters) {
  const struct {
    std::string_view text;
    bool control;
  } cases[] = {
      {"plain id-1", false}, {"", false},        {"tab\there", true},   {"\x7f", true},
      {"\xc2\x80", true},    {"\xc2\x9f", true},  {"\xc2\xa0", false},  {"\xc3\xa9t\xc3\xa9", false},
      {"\xc2", false},       {"中文", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_control_character(c.text), c.control) << c.text;
}

// An invalid byte or a cut-short sequence counts as one unit: "a", FF, "b" makes 3, and taking 2
// keeps the first two. The suffix appears only if something was cut and is added on top of the n
// units, so "hello" at 5 stays whole and at 0 becomes just the ellipsis.
TEST(Chars, CountTakeTruncateByCodePoint) {
  struct Case {
    std::string in;
    size_t count;
    size_t n;
    std::string taken;
    std::string truncated;  // with "…"
  };
  const Case cases[] = {
      {"", 0, 3, "", ""},
      {"hello", 5, 3, "hel", "hel…"},
      {"hello", 5, 5, "hello", "hello"},
      {"hello", 5, 0, "", "…"},
      {"日本語テキスト", 7, 3, "日本語", "日本語…"},
      {"😀😀x", 3, 1, "😀", "😀…"},
      {"a\xFF" "b", 3, 2, "a\xFF", "a\xFF…"},
      {"\xE2\x82" "x", 2, 1, "\xE2\x82", "\xE2\x82…"},  // a cut-short sequence is one unit, never split
  };
  for (const Case& c : cases) {
    EXPECT_EQ(char_count(c.in), c.count) << c.in;
    EXPECT_EQ(take_chars(c.in, c.n), c.taken) << c.in;
    EXPECT_EQ(truncate_chars(c.in, c.n, "…"), c.truncated) << c.in;
  }
  // Without a third argument nothing is appended to the cut text.
  EXPECT_EQ(truncate_chars("abcdef", 3), "abc");
}

// Counts the dot-separated pieces that are numbers up to 255. One plus sign and leading zeros are
// accepted, while 256, "v1", "1-2", "++1" and empty pieces are skipped rather than ending the
// count. There is no cap at four: "1.2.3.4.5" gives 5.
TEST(Text, OctetPiecesOfADottedRun) {
  const std::pair<std::string_view, size_t> cases[] = {
      {"10.0.0.1", 4}, {"+1.002.255.0", 4}, {"256.1.1.1", 3}, {"1..2.", 2}, {"", 0},
      {"v1.2", 1},     {"++1.+", 0},        {"1.2.3.4.5", 5}, {"1-2.3", 1},
  };
  for (const auto& [run, pieces] : cases) EXPECT_EQ(octet_pieces(run), pieces) << run;
}

TEST(Case, FullUnicodeLowerAndAsciiOnly) {
  // Lower-casing may change the length of the text and may depend on position: the last sigma of a
  // word gets its own form. A mapping of one character at a time would fail these rows.
  const std::pair<std::string, std::string> lower[] = {
      {"ABC xyz 123", "abc xyz 123"},
      {"ÀÉÎÕÜ", "àéîõü"},
      {"\u0130", "i\u0307"},  // İ lower-cases to two code points
      {"ΣΑΣ", "σας"},         // final sigma
      {"\u1E9E", "ß"},
      {"ПРИВЕТ", "привет"},
      {"中文", "中文"},
  };
  for (const auto& [in, out] : lower) EXPECT_EQ(to_lower(in), out) << in;

  // Only A to Z change. The last row holds the characters just before and after each letter range,
  // which catches a bound that is off by one.
  const std::pair<std::string, std::string> ascii[] = {
      {"ABC xyz", "abc xyz"},
      {"ÀBC", "Àbc"},
      {"@[`{", "@[`{"},
  };
  for (const auto& [in, out] : ascii) EXPECT_EQ(ascii_lower(in), out) << in;
}

}  // namespace
