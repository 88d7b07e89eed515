// A project's rule files for the agent CLI: <project>/.agents/rules/<slug>.md, switched off by
// moving them into .agents/rules/.disabled/. The slug, the front-matter writer and its lenient
// reader, the folder scan and the file operations of the project-rules page.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace quelt_lib::rules {

// Unicode letters and numbers kept, every other character a "-", runs collapsed and the ends
// trimmed; "rule" when nothing is left.
std::string rule_slug_of(std::string_view name);

// The trimmed value, plain when YAML reads it back unchanged, else double-quoted with backslashes
// and double quotes escaped.
std::string rule_yaml_quote(std::string_view s);

struct RuleFile {
  std::string trigger = "always_on";
  std::string description;
  std::string globs;  // the patterns joined with ", "
  std::string body;
};
// The front matter read line by line (not YAML): quotes stripped, no escapes decoded.
RuleFile parse_rule_front_matter(std::string_view text);

// The file text that inject_rule writes for a library rule. A glob holding a line break or another
// control character is refused: written plain it would add lines to the front matter.
core::Result<std::string> rule_file_text(const RuleItem& rule);

struct InjectedRule {
  std::string slug;
  bool enabled = false;
  std::string trigger;
  std::string description;
  std::string globs;
};
core::json::ordered_json to_json(const InjectedRule& rule);

// The .md files directly in `folder` (links by their target); nothing for a missing folder.
std::vector<InjectedRule> read_rule_folder(const std::filesystem::path& folder, bool enabled);

// The command bodies. A slug names a file directly inside the rules folder: one holding "/" (or a
// NUL byte) is refused before any file is touched.
std::vector<InjectedRule> list_injected_rules(const std::filesystem::path& project);
core::Result<std::string> read_injected_rule(const std::filesystem::path& project, std::string_view slug);
// Writes the rule's file and removes a disabled copy of the same slug; answers the slug.
core::Result<std::string> inject_rule_file(const std::filesystem::path& project, const RuleItem& rule);
core::Status set_rule_enabled(const std::filesystem::path& project, std::string_view slug, bool enabled);
core::Status remove_injected_rule(const std::filesystem::path& project, std::string_view slug);

}  // namespace quelt_lib::rules
