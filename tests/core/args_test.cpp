/*
 * Checks the argument helpers against tables: a row pairs an input with the exact result, where
 * nullopt stands for a refused number or an option without a value. The quoting is tested twice,
 * first as literal text and then by handing that text to a real shell and comparing the arguments
 * it reads back, so a change to the quoting style must satisfy both.
 */
#include "core/args.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace quelt_lib::core::args {
namespace {

TEST(ParseUnsigned, AcceptsPlainDigitsWithOptionalPlusWithinRange) {
  // With the type's own maximum as the limit, 18446744073709551616 cannot be refused by a
  // comparison after parsing: it would already have wrapped to 0, so the overflow has to be
  // noticed while the digits are read.
  constexpr uint64_t kU64 = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* text;
    uint64_t max;
    std::optional<uint64_t> want;
  } cases[] = {
      {"0", 65535, 0},
      {"+8080", 65535, 8080},
      {"007", 65535, 7},
      {"65535", 65535, 65535},
      {"65536", 65535, std::nullopt},
      {"70000", 65535, std::nullopt},
      {"99999999999999999999", 65535, std::nullopt},
      {"18446744073709551615", kU64, kU64},
      {"18446744073709551616", kU64, std::nullopt},
      {"", 65535, std::nullopt},
      {"+", 65535, std::nullopt},
      {"++1", 65535, std::nullopt},
      {"-1", 65535, std::nullopt},
      {"-0", 65535, std::nullopt},
      {"abc", 65535, std::nullopt},
      {" 80", 65535, std::nullopt},
      {"80 ", 65535, std::nullopt},
      {"8o", 65535, std::nullopt},
      {"0x10", 65535, std::nullopt},
      {"9", 5, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_unsigned(c.text, c.max), c.want) << '"' << c.text << "\" max " << c.max;
  }
}

// Whatever follows the match counts as the value, even "--tab" or an empty string; only a match in
// last place has nothing to give.
TEST(OptionValue, IsTheArgumentAfterTheFirstExactMatch) {
  using Args = std::vector<std::string>;
  struct Case {
    Args args;
    std::optional<std::string> want;
  } cases[] = {
      {{"quelt", "--port", "1"}, "1"},
      {{"quelt", "--port", "1", "--port", "2"}, "1"},
      {{"quelt", "--port", ""}, ""},
      {{"quelt", "--port", "--tab"}, "--tab"},
      {{"quelt", "--port"}, std::nullopt},
      {{"quelt", "--port=1"}, std::nullopt},
      {{"quelt", "--PORT", "1"}, std::nullopt},
      {{"quelt", "-port", "1"}, std::nullopt},
      {{"--port", "3"}, "3"},  // the program path is searched like any argument
      {{"quelt"}, std::nullopt},
  };
  for (const Case& c : cases) {
    // Brackets make empty arguments visible in a failure message.
    std::string shown;
    for (const std::string& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(value(c.args, "--port"), c.want) << shown;
  }
}

TEST(ShellWords, QuotesOnlyWhatAShellWouldSplitOrExpand) {
  struct Case {
    std::vector<std::string> argv;
    const char* want;
  } cases[] = {
      {{"cargo", "test", "--lib"}, "cargo test --lib"},
      {{"grep", "-q", "def remove_note", "src/notes.py"}, "grep -q 'def remove_note' src/notes.py"},
      {{"echo", "it's"}, "echo 'it'\\''s'"},
      {{"printf", ""}, "printf ''"},
      {{"ls", "$HOME", "*.txt", "~", "a;b", "x|y", "\"q\""}, "ls '$HOME' '*.txt' '~' 'a;b' 'x|y' '\"q\"'"},
      {{"npm", "run", "test:unit", "--", "--grep=a,b", "@scope/pkg", "50%"}, "npm run test:unit -- --grep=a,b @scope/pkg 50%"},
      {{"echo", "说明文字", "中 文"}, "echo 说明文字 '中 文'"},
      {{"printf", "a\nb\tc"}, "printf 'a\nb\tc'"},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(shell_words(c.argv), c.want);
}

// What the quoting promises: a shell reads the text back as the same arguments.
TEST(ShellWords, AShellReadsTheWordsBackAsTheSameArguments) {
  const std::vector<std::string> argv{"x", "a b", "it's", "", "$(id)", "`id`", "\\n", "!", "#c", "'", "a\nb", "中 文"};
  // Each word is ended by a NUL because the arguments contain blanks and newlines but can never
  // contain a NUL.
  const std::string command = "printf '%s\\0' " + shell_words(argv);
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[256];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ASSERT_EQ(pclose(pipe), 0);
  std::vector<std::string> back;
  // An empty argument comes back as a NUL with nothing before it, which substr turns into "".
  for (size_t start = 0, end; (end = out.find('\0', start)) != std::string::npos; start = end + 1) {
    back.push_back(out.substr(start, end - start));
  }
  EXPECT_EQ(back, argv);
}

}  // namespace
}  // namespace quelt_lib::core::args
