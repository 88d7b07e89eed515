// Ignore rules against paths: the first piece is the rules file, each later line a path (a
// trailing "/" marks a folder). Every rule line is also tried as a bare glob.
#include <string>
#include <vector>

#include "core/ignore.hpp"
#include "fuzz_support.hpp"

namespace quelt_fuzz {

namespace {

using quelt_lib::core::IgnoreRules;
using quelt_lib::core::ignore_glob_match;

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    out.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

bool has_glob_chars(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

}  // namespace

int ignore_entry(const uint8_t* data, size_t size) {
  InputReader in(data, size);
  const std::string_view rulesText = in.take_piece();
  const IgnoreRules rules = IgnoreRules::parse(rulesText);
  const std::vector<std::string_view> patterns = lines_of(rulesText);
  for (std::string_view path : lines_of(in.rest())) {
    const bool isDir = path.ends_with('/');
    if (isDir) path.remove_suffix(1);
    (void)rules.match(path, isDir);
    for (std::string_view pattern : patterns) (void)ignore_glob_match(pattern, path);
  }
  // A pattern without glob characters is the text it stands for.
  for (std::string_view pattern : patterns) {
    if (!has_glob_chars(pattern) && !ignore_glob_match(pattern, pattern)) {
      property_failed("a plain pattern does not match itself", pattern);
    }
  }
  return 0;
}

}  // namespace quelt_fuzz
