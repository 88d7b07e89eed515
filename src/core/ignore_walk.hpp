// The folder walk of source trees under their ignore rules: hidden entries left out, .ignore files
// everywhere and, inside a git work tree, .gitignore files, the repository's info/exclude and the
// user's global excludes file. A .ignore rule outranks a .gitignore rule; a deeper file outranks a
// shallower one; the ignore files of the root's parent folders apply too. Links are reported, not
// followed. The project file list and the code index scan drive it, each in its own order.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelt_lib::core {

class IgnoreRules;

class IgnoreTree {
 public:
  // A folder of the walk with the ignore files it holds. Filled in by the one thread that reads
  // the folder, before any child is made, and read-only from then on: children share it.
  struct Folder;
  using FolderPtr = std::shared_ptr<Folder>;

  struct Child {
    std::string abs;
    unsigned char type;  // DT_DIR, DT_REG, DT_LNK... (DT_UNKNOWN resolved without following links)
    FolderPtr folder;    // set for a folder: the frame to read it with
  };

  // `root`: an absolute, normalised folder path without a trailing "/" (except "/" itself).
  // Finds the repository and its excludes files; reads nothing below the root yet.
  explicit IgnoreTree(std::string root);
  ~IgnoreTree();
  IgnoreTree(const IgnoreTree&) = delete;
  IgnoreTree& operator=(const IgnoreTree&) = delete;

  const std::string& root() const { return root_; }
  FolderPtr root_folder() const { return top_; }

  // Reads one folder: its ignore files into `folder`, then appends to `out` its entries that are
  // neither hidden nor ignored, in the order the system lists them. An unreadable folder adds none
  // and gives false.
  bool read_folder(const FolderPtr& folder, std::vector<Child>& out) const;

  // The part of `abs` (a path below the root) after the root and its "/".
  std::string_view relative(std::string_view abs) const;

 private:
  bool ignored(std::string_view abs, bool is_dir, const Folder& folder) const;

  std::string root_;
  std::optional<std::string> repo_root_;
  std::shared_ptr<const IgnoreRules> exclude_;
  std::shared_ptr<const IgnoreRules> global_;
  FolderPtr top_;
};

// What the visitor of walk_in_order wants next: to go on (into a folder too), to leave this folder
// out with all below it, or to end the walk.
enum class WalkStep { Go, Skip, Stop };

// The tree from its root, depth first, each folder's entries in byte order of their paths; the
// root itself is not an entry. `unreadable` is told of each folder that cannot be read (the root
// included). False when the visitor stopped the walk.
bool walk_in_order(const IgnoreTree& tree, const std::function<WalkStep(IgnoreTree::Child&)>& visit,
                   const std::function<void(const std::string& folder)>& unreadable = {});

// `path` made absolute against the working folder and lexically normalised, trailing "/" dropped.
std::string walk_root_text(const std::string& path);

}  // namespace quelt_lib::core
