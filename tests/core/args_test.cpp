#include "core/args.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace quelt_lib::core::args {
namespace {

TEST(ParseUnsigned, AcceptsPlainDigitsWithOptionalPlusWithinRange) {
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
    std::string shown;
    for (const std::string& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(value(c.args, "--port"), c.want) << shown;
  }
}

}  // namespace
}  // namespace quelt_lib::core::args
