#include "index/detail/scan_walk.hpp"

#include <dirent.h>

#include <algorithm>
#include <string_view>

#include "core/ignore_walk.hpp"
#include "index/detail/scan_paths.hpp"
#include "index/languages.hpp"

namespace quelt_lib::index::detail {

std::vector<WalkedFile> walk_project(const std::string& project) {
  core::IgnoreTree tree(core::walk_root_text(project));
  std::vector<WalkedFile> out;
  struct Level {
    std::vector<core::IgnoreTree::Child> children;
    size_t next = 0;
  };
  std::vector<Level> stack;
  auto enter = [&](const core::IgnoreTree::FolderPtr& folder) {
    Level level;
    tree.read_folder(folder, level.children);
    std::sort(level.children.begin(), level.children.end(),
              [](const auto& a, const auto& b) { return a.abs < b.abs; });
    stack.push_back(std::move(level));
  };
  enter(tree.root_folder());
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next == level.children.size()) {
      stack.pop_back();
      continue;
    }
    core::IgnoreTree::Child& child = level.children[level.next++];
    std::string_view name = std::string_view(child.abs).substr(child.abs.rfind('/') + 1);
    if (child.folder) {
      if (!skipped_name(name)) enter(child.folder);
      continue;
    }
    if (child.type != DT_REG) continue;
    std::string extension = file_extension_lower(name);
    if (lang_config_for_extension(extension) == nullptr) continue;
    std::string rel = rel_text(tree.relative(child.abs));
    out.push_back(WalkedFile{std::move(child.abs), std::move(rel), std::move(extension)});
  }
  return out;
}

}  // namespace quelt_lib::index::detail
