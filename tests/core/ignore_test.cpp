#include <gtest/gtest.h>

#include <string>

#include "core/ignore.hpp"

namespace quelt_lib::core {
namespace {

// Patterns with many stars against long names: each star once tried at every position behind the
// one before it took time exponential in their number, which a hostile ignore file could use to
// hang every file list and scan of its project.
TEST(IgnoreGlob, ManyStarsAgainstLongNames) {
  const std::string as(400, 'a');
  const std::string folders = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "a/";
    return s + "y";
  }();
  struct Case {
    std::string pattern;
    std::string text;
    bool match;
  } cases[] = {
      {"*a*a*a*a*a*a*a*a*a*a*a*a*b", as, false},
      {"*a*a*a*a*a*a*a*a*a*a*a*a*a", as, true},
      {"*?*?*?*?*?*?*?*?*?*?*?*?*b", as + "b", true},
      {"**/**/**/**/**/**/**/**/x", folders, false},
      {"**/**/**/**/**/**/**/**/y", folders, true},
      {"a*/*a*/**/*a*/a*/y", folders, true},
      {"*[a]*[!b]*[a-z]*[^/]*c", as, false},
  };
  for (const Case& c : cases) EXPECT_EQ(ignore_glob_match(c.pattern, c.text), c.match) << c.pattern;
}

}  // namespace
}  // namespace quelt_lib::core
