// Ignore rules in the syntax of .gitignore (also used by .ignore files), so that file lists and
// the code index leave out what the project itself ignores.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quelt_lib::core {

class IgnoreRules {
 public:
  enum class Verdict { NoMatch, Ignore, Keep };

  static IgnoreRules parse(std::string_view text);

  // `rel`: the path relative to the folder that holds the rules, "/" between components. The
  // last rule that matches decides; a "!" rule keeps.
  Verdict match(std::string_view rel, bool is_dir) const;
  bool empty() const { return rules_.empty(); }

 private:
  enum class Kind { Literal, Suffix, Glob };
  struct Rule {
    std::string pattern;  // without "!", the leading "/" and the trailing "/"
    Kind kind = Kind::Glob;
    bool negate = false;
    bool dir_only = false;
    bool anchored = false;  // held a "/" before its end: matched against the whole path
  };
  std::vector<Rule> rules_;
};

// Glob matching as ignore files use it: "*" and "?" stop at "/", "**" as a whole component spans
// folders, "[...]" classes with "!" or "^" negation, "\" escapes.
bool ignore_glob_match(std::string_view pattern, std::string_view text);

}  // namespace quelt_lib::core
