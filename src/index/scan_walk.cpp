/*
 * Walks the project's ignore-aware tree and lists the regular files whose extension has a
 * language, leaving out skipped folders with all they hold.
 */
#include "index/detail/scan_walk.hpp"

#include <dirent.h>

#include <string_view>

#include "core/ignore_walk.hpp"
#include "index/detail/scan_paths.hpp"
#include "index/languages.hpp"

namespace quelt_lib::index::detail {

std::vector<WalkedFile> walk_project(const std::string& project) {
  core::IgnoreTree tree(core::walk_root_text(project));
  std::vector<WalkedFile> out;
  core::walk_in_order(tree, [&](core::IgnoreTree::Child& child) {
    std::string_view name = std::string_view(child.abs).substr(child.abs.rfind('/') + 1);
    if (child.folder) return skipped_name(name) ? core::WalkStep::Skip : core::WalkStep::Go;
    if (child.type != DT_REG) return core::WalkStep::Go;
    std::string extension = file_extension_lower(name);
    if (lang_config_for_extension(extension) == nullptr) return core::WalkStep::Go;
    // name is a view into child.abs, so that string is moved out only after the extension and the
    // relative path are made.
    std::string rel = rel_text(tree.relative(child.abs));
    out.push_back(WalkedFile{std::move(child.abs), std::move(rel), std::move(extension)});
    return core::WalkStep::Go;
  });
  return out;
}

}  // namespace quelt_lib::index::detail
