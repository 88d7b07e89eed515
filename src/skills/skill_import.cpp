/*
 * Installs a skill by copying a chosen folder into the skills folder of a scope. skill_import_dir
 * reads and checks SKILL.md, compares the source with both places where a skill of that name may
 * already be, and only then removes the old copy and calls copy_skill_tree. The order matters: a
 * refusal by these checks leaves the installed copy in place, and the removal must not reach the
 * source. The reply combines the parsed SKILL.md with what the finished copy contains.
 */
#include "skills/skill_import.hpp"

#include <system_error>
#include <utility>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "skills/fs_checks.hpp"

namespace quelt_lib::skills {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSkippedDirs[] = {".git", ".venv", "__pycache__", ".mypy_cache", ".pytest_cache", "node_modules"};


// Exact names, asked for folders only but at every depth: a regular file called node_modules is
// still copied.
bool skipped_dir(std::string_view name) {
  for (const char* d : kSkippedDirs) {
    if (name == d) return true;
  }
  return false;
}

bool skipped_file(std::string_view name) {
  return name == ".DS_Store" || name == "Thumbs.db" || name.ends_with(".pyc");
}

// A path must exist to be canonical, so a missing or unreadable one gives nothing.
std::optional<fs::path> canonical_of(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}



// Both canonical already: containment by whole components.
bool within(const fs::path& path, const fs::path& root) { return core::lexically_within(path, root); }

}  // namespace

// Depth first: each folder is created before its entries, and the first failure is passed up
// through all levels and ends the copy.
core::Status copy_skill_tree(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return core::fail("创建目标目录失败: " + os_error(ec));
  fs::directory_iterator it(source, ec);
  if (ec) return core::fail("读取源目录失败: " + os_error(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return core::fail("遍历目录项失败: " + os_error(ec));
    // The entry itself is examined, not what it points to. Links are skipped next, so the copy can
    // neither leave the source nor run in a circle; pipes and sockets match neither branch below.
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return core::fail("读取文件类型失败: " + os_error(ec));
    const std::string name = it->path().filename().string();
    if (fs::is_symlink(status) || !core::text::is_valid_utf8(name)) continue;
    const fs::path to = destination / name;
    if (fs::is_directory(status)) {
      if (skipped_dir(name)) continue;
      if (core::Status s = copy_skill_tree(it->path(), to); !s) return s;
    } else if (fs::is_regular_file(status)) {
      if (skipped_file(name)) continue;
      fs::copy_file(it->path(), to, fs::copy_options::overwrite_existing, ec);
      // Set explicitly so that scripts keep their executable bit even when an existing file was
      // overwritten. It runs only after a successful copy, and an error of either step is reported
      // below.
      if (!ec) fs::permissions(to, status.permissions(), ec);
      if (ec) return core::fail("复制文件失败（" + name + "）: " + os_error(ec));
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if it were
  // done; only this check tells the two apart.
  if (ec) return core::fail("遍历目录项失败: " + os_error(ec));
  return {};
}

core::Result<SkillInfo> skill_import_dir(std::string_view scope, const std::optional<std::string>& projectPath,
                                         std::string_view srcDir, bool overwrite) {
  const fs::path source = std::string(core::text::trim(srcDir));
  if (!is_folder(source)) return core::fail("所选路径不是有效目录");
  const fs::path sourceMd = source / "SKILL.md";
  std::error_code ec;
  if (!fs::is_regular_file(sourceMd, ec)) return core::fail("所选目录缺少 SKILL.md，请选中 Skill 根目录");
  core::Result<std::string> text = core::read_file(sourceMd);
  if (!text) return core::fail("读取 SKILL.md 失败: " + text.error());
  if (!core::text::is_valid_utf8(*text)) return core::fail(std::string("读取 SKILL.md 失败: ") + core::text::kNotUtf8);
  SkillMd parsed = parse_skill_md(*text);

  std::string name;
  if (parsed.name) {
    name = *parsed.name;
  } else {
    // A trailing slash leaves an empty last component: for "/a/foo/" the parent is "/a/foo", whose
    // last component is "foo".
    const std::string last = source.lexically_normal().filename().string().empty()
                                 ? source.lexically_normal().parent_path().filename().string()
                                 : source.lexically_normal().filename().string();
    // Otherwise the name stays empty and goes on to the name check like any other.
    if (last != "." && last != ".." && core::text::is_valid_utf8(last)) name = last;
  }
  name = std::string(core::text::trim(name));
  // Must come before the paths are built, because the name becomes a path component of folders
  // that may be deleted below.
  QUELT_TRY(skill_name_check(name));
  if (core::text::is_blank(parsed.description)) return core::fail("SKILL.md 缺少 description 字段");

  core::Result<fs::path> dir = skills_dir_for_scope(scope, projectPath);
  QUELT_RETURN_IF_ERROR(dir);
  const fs::path destination = *dir / name;
  // A disabled skill lies here, so every check and the removal cover both places.
  const fs::path disabled = *dir / ".disabled" / name;

  if (std::optional<fs::path> src = canonical_of(source)) {
    // Canonical paths are compared, so a link or another spelling of the installed folder is
    // recognized too. This refusal holds even with overwrite set.
    for (const fs::path& installed : {destination, disabled}) {
      if (!path_present(installed)) continue;
      std::optional<fs::path> c = canonical_of(installed);
      if (c && *c == *src) return core::fail("源目录与目标目录相同，无需重复导入");
    }
    // Resolved as far as it exists: a skills folder not made yet inside the source would still
    // have the copy walk into its own output.
    if (within(core::resolve_path(*dir), *src)) return core::fail("不能将父目录导入到其子目录中");
    // Replacing the installed copy would delete the source before it is copied.
    for (const fs::path& installed : {destination, disabled}) {
      std::optional<fs::path> c = path_present(installed) ? canonical_of(installed) : std::nullopt;
      if (c && within(*src, *c)) return core::fail("所选目录位于已安装的同名 Skill 内，覆盖会删除源目录，已拒绝");
    }
  }

  if (path_present(destination) || path_present(disabled)) {
    // A disabled copy counts as existing as well.
    if (!overwrite) return core::fail(kExistsPrefix + name);
    // If this is a link to a folder, remove_all deletes the link and leaves the folder it points
    // to.
    if (is_folder(destination)) {
      fs::remove_all(destination, ec);
      if (ec) return core::fail("清理旧 Skill 目录失败: " + os_error(ec));
    }
    // Removed too, so that one name is not left both enabled and disabled; importing over a
    // disabled skill thus makes it enabled.
    if (is_folder(disabled)) {
      fs::remove_all(disabled, ec);
      if (ec) return core::fail("清理已停用旧目录失败: " + os_error(ec));
    }
  }
  QUELT_TRY(copy_skill_tree(source, destination));

  SkillInfo info;
  info.scope = std::string(scope);
  info.name = name;
  info.description = std::move(parsed.description);
  info.enabled = true;
  info.path = core::text::from_utf8_lossy((destination / "SKILL.md").native());
  info.body = std::move(parsed.body);
  // Read from the destination, so the copy must be complete by now and skipped folders do not
  // appear.
  info.assetDirs = skill_asset_dirs(destination);
  return info;
}

}  // namespace quelt_lib::skills
