// Skills: folders holding a SKILL.md (front matter `name` and `description`, then a Markdown body)
// in the global ~/.gemini/config/skills or a registered project's .agents/skills; a disabled skill
// is the same folder moved, untouched, into .disabled/ of its skills folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace quelt_lib::skills {

inline constexpr const char* kNameRule =
    "Skill 名称必须为小写字母、数字或连字符（kebab-case），且不以连字符开头或结尾";

struct SkillInfo {
  std::string scope;  // "global" or "project"
  std::string name;   // the folder's name
  std::string description;
  bool enabled = true;
  std::string path;  // of SKILL.md, lossy UTF-8
  std::string body;
  std::vector<std::string> assetDirs;
};
core::json::ordered_json to_json(const SkillInfo& skill);

// 1 to 64 bytes of a-z, 0-9 and "-", not starting or ending with "-".
core::Status skill_name_check(std::string_view name);

// <home>/.gemini/config/skills, or nullopt without a home folder.
std::optional<std::filesystem::path> global_skills_dir();

// "global", or "project" for a registered project (by path key): the skills folder. Messages:
// "未选择项目", "目标项目不在已配置项目列表中，已拒绝", "无法定位用户主目录", "未知作用域: <scope>".
core::Result<std::filesystem::path> skills_dir_for_scope(std::string_view scope,
                                                         const std::optional<std::string>& projectPath);

struct SkillMd {
  std::string description;
  std::optional<std::string> name;
  std::string body;
};
// The lenient reader (not YAML): quotes stripped, no escapes decoded.
SkillMd parse_skill_md(std::string_view text);

// The trimmed text, double-quoted (backslashes and quotes escaped) when YAML would misread it.
std::string yaml_quote_scalar(std::string_view text);

// The skill's subfolders (links followed) not starting with "." and other than __pycache__ and
// node_modules, in byte order.
std::vector<std::string> skill_asset_dirs(const std::filesystem::path& folder);

void scan_skill_dir(const std::filesystem::path& folder, std::string_view scope, bool enabled,
                    std::vector<SkillInfo>& out);

// Both scopes, enabled and disabled, sorted by scope then name; the project is not checked.
std::vector<SkillInfo> list_skills(const std::optional<std::string>& projectPath);

// Writes SKILL.md (a disabled skill stays disabled); answers its path.
core::Result<std::string> skill_write(std::string_view scope, const std::optional<std::string>& projectPath,
                                      std::string_view name, std::string_view description, std::string_view body);
core::Status skill_set_enabled(std::string_view scope, const std::optional<std::string>& projectPath,
                               std::string_view name, bool enabled);
// Deletes both copies; links inside are removed, never followed.
core::Status skill_remove(std::string_view scope, const std::optional<std::string>& projectPath,
                          std::string_view name);

}  // namespace quelt_lib::skills
