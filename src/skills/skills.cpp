/*
 * Keeps skills as folders on disk: lists, writes, enables, disables and deletes them, and turns
 * SKILL.md text into fields and back. Writes, moves and deletions check the name, then find the
 * skills folder for the scope, which for a project must belong to a registered one; listing does
 * neither check. Whether a skill is enabled depends purely on which of two places holds its
 * folder, so there is no separate record to keep in step.
 */
#include "skills/skills.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "config/config.hpp"
#include "agy/paths.hpp"
#include "core/fs.hpp"
#include "core/path_below.hpp"
#include "core/text.hpp"
#include "skills/fs_checks.hpp"

namespace quelt_lib::skills {

namespace fs = std::filesystem;
using core::json::ordered_json;
using core::text::trim;

namespace {

// The leading dot matters: visible_name drops such names, so a scan of the enabled skills does not
// take this folder for a skill.
constexpr const char* kDisabled = ".disabled";

// A folder entry's name when it is valid UTF-8 and does not begin with a dot.
std::optional<std::string> visible_name(const fs::path& entry) {
  std::string name = entry.filename().string();
  if (name.empty() || name.front() == '.' || !core::text::is_valid_utf8(name)) return std::nullopt;
  return name;
}

struct Resolved {
  fs::path dir;
  std::string name;
};

// The name is checked before it reaches a path, so callers join one plain folder name: a separator
// or ".." has already failed.
core::Result<Resolved> resolve(std::string_view scope, const std::optional<std::string>& projectPath,
                               std::string_view name) {
  const std::string trimmed(trim(name));
  QUELT_TRY(skill_name_check(trimmed));
  core::Result<fs::path> dir = skills_dir_for_scope(scope, projectPath);
  QUELT_RETURN_IF_ERROR(dir);
  return Resolved{*dir, trimmed};
}

}  // namespace

ordered_json to_json(const SkillInfo& s) {
  ordered_json j = ordered_json::object();
  j["scope"] = s.scope;
  j["name"] = s.name;
  j["description"] = s.description;
  j["enabled"] = s.enabled;
  j["path"] = s.path;
  j["body"] = s.body;
  j["assetDirs"] = s.assetDirs;
  return j;
}

core::Status skill_name_check(std::string_view name) {
  // The empty test must come first, as it guards front() and back(). "my-skill2" passes;
  // "My-skill", "a_b" and "-a" fail.
  const bool ok = !name.empty() && name.size() <= 64 && name.front() != '-' && name.back() != '-' &&
                  std::all_of(name.begin(), name.end(), [](char c) {
                    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
                  });
  if (!ok) return core::fail(kNameRule);
  return {};
}

std::optional<fs::path> global_skills_dir() {
  std::optional<fs::path> home = core::home_dir();
  if (!home) return std::nullopt;
  return core::agy_paths::skills_dir(core::agy_paths::gemini_dir_in(*home));
}

core::Result<fs::path> skills_dir_for_scope(std::string_view scope, const std::optional<std::string>& projectPath) {
  if (scope == "project") {
    if (!projectPath || core::text::is_blank(*projectPath)) return core::fail("未选择项目");
    const std::string trimmed(trim(*projectPath));
    // Both sides are compared as path keys, but the returned path is built from the caller's
    // trimmed text, not from the registered entry.
    const std::string key = core::path_key(trimmed);
    const Config config = load_app_config();
    const bool registered = std::any_of(config.projects.begin(), config.projects.end(),
                                        [&](const ProjectEntry& p) { return core::path_key(p.path) == key; });
    if (!registered) return core::fail("目标项目不在已配置项目列表中，已拒绝");
    return fs::path(trimmed) / ".agents" / "skills";
  }
  if (scope == "global") {
    std::optional<fs::path> dir = global_skills_dir();
    if (!dir) return core::fail("无法定位用户主目录");
    return *dir;
  }
  return core::fail("未知作用域: " + std::string(scope));
}

SkillMd parse_skill_md(std::string_view text) {
  std::vector<std::string_view> lines;
  // With <= an empty text still gives one empty line, and a text that ends in a newline gives an
  // empty last line.
  for (size_t i = 0; i <= text.size();) {
    size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    lines.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  SkillMd out;
  // The answer when the front matter is not opened or not closed: all of the text is body, without
  // name or description.
  out.body = std::string(trim(text));
  if (lines.empty() || trim(lines[0]) != "---") return out;
  size_t close = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (trim(lines[i]) == "---") {
      close = i;
      break;
    }
  }
  if (close == 0) return out;
  SkillMd fm;
  for (size_t i = 1; i < close; ++i) {
    const std::string_view line = lines[i];
    // Indented lines belong to a nested or continued value, so a "name:" inside one does not
    // replace the top-level key.
    if (line.empty() || line.front() == ' ' || line.front() == '\t') continue;
    const std::string_view t = trim(line);
    const size_t colon = t.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = trim(t.substr(0, colon));
    const std::string_view value = core::text::trim_char(core::text::trim_char(trim(t.substr(colon + 1)), '"'), '\'');
    if (key == "name") {
      if (!value.empty()) fm.name = std::string(value);
    } else if (key == "description") {
      fm.description = std::string(value);
    }
  }
  size_t offset = 0;
  // Each line counts its newline: with the lines "---", "name: a", "---" and "Hi" the sum is 4 + 8
  // + 4 = 16, where "Hi" begins. If the text ends right at the closing "---", the sum is one past
  // its size, hence the test below.
  for (size_t i = 0; i <= close; ++i) offset += lines[i].size() + 1;
  std::string_view body = offset <= text.size() ? text.substr(offset) : std::string_view();
  while (!body.empty() && (body.front() == '\r' || body.front() == '\n')) body.remove_prefix(1);
  fm.body = std::string(core::text::trim_end(body));
  return fm;
}

std::string yaml_quote_scalar(std::string_view text) {
  const std::string_view t = trim(text);
  if (t.empty()) return {};
  static constexpr std::string_view kFirst = "-?:!&*#[]{},|>`%'@";
  // In a plain YAML scalar ": " starts a mapping value and " #" a comment, so "a: b" is quoted
  // while "a:b" stays bare.
  const bool quote = t.find(": ") != std::string_view::npos || t.find(" #") != std::string_view::npos ||
                     t.find('"') != std::string_view::npos || kFirst.find(t.front()) != std::string_view::npos;
  if (!quote) return std::string(t);
  // Backslashes are escaped first; done after the quotes, the backslashes just added would be
  // doubled too.
  return "\"" + core::text::replace_all(core::text::replace_all(t, "\\", "\\\\"), "\"", "\\\"") + "\"";
}

std::vector<std::string> skill_asset_dirs(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::optional<std::string> name = visible_name(it->path());
    if (!name || *name == "__pycache__" || *name == "node_modules" || !is_folder(it->path())) continue;
    out.push_back(std::move(*name));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Appends to `out`, so several folders can share one list. A folder that cannot be opened adds
// nothing, and an entry without a readable UTF-8 SKILL.md is skipped without an error.
void scan_skill_dir(const fs::path& folder, std::string_view scope, bool enabled, std::vector<SkillInfo>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::optional<std::string> name = visible_name(it->path());
    if (!name || !is_folder(it->path())) continue;
    const fs::path md = it->path() / "SKILL.md";
    std::error_code typeEc;
    if (!fs::is_regular_file(md, typeEc)) continue;
    core::Result<std::string> text = core::read_file(md);
    if (!text || !core::text::is_valid_utf8(*text)) continue;
    SkillMd parsed = parse_skill_md(*text);
    // The folder's name is reported; a name in the front matter is not used here.
    out.push_back({std::string(scope), std::move(*name), std::move(parsed.description), enabled,
                   core::text::from_utf8_lossy(md.native()), std::move(parsed.body), skill_asset_dirs(it->path())});
  }
}

std::vector<SkillInfo> list_skills(const std::optional<std::string>& projectPath) {
  std::vector<SkillInfo> out;
  if (std::optional<fs::path> global = global_skills_dir()) {
    scan_skill_dir(*global, "global", true, out);
    scan_skill_dir(*global / kDisabled, "global", false, out);
  }
  if (projectPath && !core::text::is_blank(*projectPath)) {
    const fs::path dir = fs::path(std::string(trim(*projectPath))) / ".agents" / "skills";
    scan_skill_dir(dir, "project", true, out);
    scan_skill_dir(dir / kDisabled, "project", false, out);
  }
  // The sort is stable, so an enabled skill stays before a disabled one of the same scope and
  // name, as scanned above.
  std::stable_sort(out.begin(), out.end(), [](const SkillInfo& a, const SkillInfo& b) {
    if (a.scope != b.scope) return a.scope < b.scope;
    return a.name < b.name;
  });
  return out;
}

core::Result<std::string> skill_write(std::string_view scope, const std::optional<std::string>& projectPath,
                                      std::string_view name, std::string_view description, std::string_view body) {
  const std::string trimmedName(trim(name));
  QUELT_TRY(skill_name_check(trimmedName));
  // parse_skill_md reads one line per key, so a newline inside the description would cut it short.
  const std::string desc = core::text::replace_all(trim(description), "\n", " ");
  if (desc.empty()) return core::fail("Skill 描述（description）不能为空");
  core::Result<fs::path> dir = skills_dir_for_scope(scope, projectPath);
  QUELT_RETURN_IF_ERROR(dir);
  const fs::path enabledDir = *dir / trimmedName;
  const fs::path disabledDir = *dir / kDisabled / trimmedName;
  // Only a skill found solely in the disabled place is written there; a new skill, or one present
  // in both, goes to the enabled folder.
  const fs::path target = is_folder(disabledDir) && !path_present(enabledDir) ? disabledDir : enabledDir;
  // A project's skills sit below the project folder, the user's below their own folder: a link
  // planted on the way would take the write outside.
  const fs::path base = scope == "project" ? dir->parent_path().parent_path() : *dir;
  // This has to come before create_directories, which would follow a link and create folders
  // behind it.
  if (core::Status below = core::check_path_below(base, target / "SKILL.md"); !below) return core::fail(below.error());
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return core::fail("创建 Skill 目录失败: " + os_error(ec));
  std::string text = "---\nname: " + trimmedName + "\ndescription: " + yaml_quote_scalar(desc) + "\n---\n\n";
  const std::string_view trimmedBody = trim(body);
  if (trimmedBody.empty()) text += "# " + trimmedName + "\n\n在此编写技能执行步骤与约束说明。\n";
  else text += std::string(trimmedBody) + "\n";
  const fs::path md = target / "SKILL.md";
  QUELT_TRY(core::atomic_write(md, text));
  return core::text::from_utf8_lossy(md.native());
}

// Moves the whole folder with one rename: disabling "foo" takes skills/foo to
// skills/.disabled/foo.
core::Status skill_set_enabled(std::string_view scope, const std::optional<std::string>& projectPath,
                               std::string_view name, bool enabled) {
  core::Result<Resolved> r = resolve(scope, projectPath, name);
  QUELT_RETURN_IF_ERROR(r);
  const fs::path on = r->dir / r->name;
  const fs::path off = r->dir / kDisabled / r->name;
  const fs::path& from = enabled ? off : on;
  const fs::path& to = enabled ? on : off;
  // Success without a move: the skill is already in the wanted state, or none of that name exists.
  if (!path_present(from)) return {};
  // On POSIX a rename can replace an empty folder, so an occupied target is refused beforehand.
  if (path_present(to)) {
    return core::fail(std::string(enabled ? "启用" : "停用") + "目录已存在同名 Skill「" + r->name + "」");
  }
  std::error_code ec;
  // The first skill disabled in a scope finds no .disabled folder yet, and rename does not create
  // parents.
  fs::create_directories(to.parent_path(), ec);
  if (ec) return core::fail(os_error(ec));
  fs::rename(from, to, ec);
  if (ec) return core::fail(os_error(ec));
  return {};
}

// An absent copy is passed over, so deleting a skill that is not installed succeeds. A failure on
// the enabled copy returns before the disabled one is tried.
core::Status skill_remove(std::string_view scope, const std::optional<std::string>& projectPath,
                          std::string_view name) {
  core::Result<Resolved> r = resolve(scope, projectPath, name);
  QUELT_RETURN_IF_ERROR(r);
  for (const fs::path& folder : {r->dir / r->name, r->dir / kDisabled / r->name}) {
    if (!is_folder(folder)) continue;
    // remove_all takes a link (the folder itself or anything inside) away without following it.
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (ec) return core::fail("删除失败: " + os_error(ec));
  }
  return {};
}

}  // namespace quelt_lib::skills
