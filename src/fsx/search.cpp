#include "fsx/search.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "core/fs.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "fsx/ignore.hpp"
#include "fsx/paths.hpp"
#include "gitdiff/git.hpp"

namespace quelt_lib::fsx {

namespace fs = std::filesystem;

namespace {

constexpr size_t kIgnoreFileLimit = 8 << 20;

bool is_folder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_skipped_search_folder(const std::string& lower) {
  static const char* const kSkipped[] = {"out", ".git", "dist", "build", ".next", "target", ".cache", "node_modules"};
  for (const char* s : kSkipped) {
    if (lower == s) return true;
  }
  return false;
}

std::shared_ptr<const IgnoreRules> load_rules(const std::string& path) {
  core::Result<core::FileRead> read = core::read_file_limited(path, kIgnoreFileLimit);
  if (!read) return nullptr;
  IgnoreRules rules = IgnoreRules::parse(read->bytes);
  if (rules.empty()) return nullptr;
  return std::make_shared<const IgnoreRules>(std::move(rules));
}

// The repository's own folder for a work tree whose ".git" may be a "gitdir:" file (linked
// worktrees and submodules); info/exclude lives in the common folder.
std::optional<std::string> common_git_dir(const std::string& repo_root) {
  std::string dot_git = join_path(repo_root, ".git");
  struct stat st;
  if (::lstat(dot_git.c_str(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return dot_git;
  core::Result<core::FileRead> read = core::read_file_limited(dot_git, 64 << 10);
  if (!read) return std::nullopt;
  std::string_view text = core::text::trim(read->bytes);
  if (text.substr(0, 7) != "gitdir:") return std::nullopt;
  fs::path git_dir = std::string(core::text::trim(text.substr(7)));
  if (git_dir.is_relative()) git_dir = fs::path(repo_root) / git_dir;
  core::Result<core::FileRead> common = core::read_file_limited(git_dir / "commondir", 64 << 10);
  if (common) {
    fs::path c = std::string(core::text::trim(common->bytes));
    git_dir = c.is_relative() ? git_dir / c : c;
  }
  return git_dir.lexically_normal().string();
}

// core.excludesFile as git itself resolves it, else git's default place.
std::optional<std::string> global_excludes_path(const std::string& repo_root) {
  core::ProcessSpec spec = gitdiff::git_command(repo_root);
  spec.argv.insert(spec.argv.end(), {"config", "--path", "--get", "core.excludesFile"});
  spec.timeout = std::chrono::seconds(10);
  spec.stdout_limit = 64 << 10;
  spec.stderr_limit = 64 << 10;
  core::Result<core::ProcessResult> run = core::run_process(spec);
  if (run && run->status.success()) {
    std::string_view value = core::text::trim(run->stdout_bytes);
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/git/ignore";
  std::optional<fs::path> home = core::home_dir();
  if (!home) return std::nullopt;
  return (*home / ".config/git/ignore").string();
}

struct Frame {
  std::string abs;  // no trailing "/" except for the root itself
  size_t parent = SIZE_MAX;
  std::shared_ptr<const IgnoreRules> ignore;     // .ignore
  std::shared_ptr<const IgnoreRules> gitignore;  // .gitignore
};

std::string_view relative_to(std::string_view abs, std::string_view base) {
  size_t cut = base == "/" ? 1 : base.size() + 1;
  return abs.substr(cut);
}

class IgnoreWalk {
 public:
  explicit IgnoreWalk(std::string root) : root_(std::move(root)) {}

  std::vector<std::string> run() {
    find_repository();
    size_t top = add_ancestor_frames();
    std::vector<std::string> out;
    std::vector<size_t> pending{top};
    while (!pending.empty() && out.size() < kListAllFilesMax) {
      size_t index = pending.back();
      pending.pop_back();
      read_folder(index, pending, out);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  void find_repository() {
    std::string dir = root_;
    for (;;) {
      struct stat st;
      if (::lstat(join_path(dir, ".git").c_str(), &st) == 0) {
        repo_root_ = dir;
        break;
      }
      std::optional<std::string> parent = parent_of(dir);
      if (!parent || parent->empty() || *parent == dir) break;
      dir = *parent;
    }
    if (!repo_root_) return;
    if (std::optional<std::string> git_dir = common_git_dir(*repo_root_)) {
      exclude_ = load_rules(join_path(*git_dir, "info/exclude"));
    }
    if (std::optional<std::string> global = global_excludes_path(*repo_root_)) global_ = load_rules(*global);
  }

  bool inside_repository(const std::string& dir) const {
    return repo_root_ && core::lexically_within(dir, *repo_root_);
  }

  // Frames for "/" down to the parent of the root, carrying their ignore files, then the root.
  size_t add_ancestor_frames() {
    core::PathParts parts = core::split_path(root_);
    std::string dir = "/";
    size_t parent = SIZE_MAX;
    for (size_t i = 0; i < parts.parts.size(); ++i) {
      frames_.push_back(Frame{dir, parent, load_rules(join_path(dir, ".ignore")),
                              inside_repository(dir) ? load_rules(join_path(dir, ".gitignore")) : nullptr});
      parent = frames_.size() - 1;
      dir = join_path(dir, parts.parts[i]);
    }
    frames_.push_back(Frame{root_, parent, nullptr, nullptr});
    return frames_.size() - 1;
  }

  bool ignored(std::string_view abs, bool is_dir, size_t frame) const {
    for (int category = 0; category < 2; ++category) {
      for (size_t f = frame; f != SIZE_MAX; f = frames_[f].parent) {
        const auto& rules = category == 0 ? frames_[f].ignore : frames_[f].gitignore;
        if (!rules) continue;
        IgnoreRules::Verdict v = rules->match(relative_to(abs, frames_[f].abs), is_dir);
        if (v != IgnoreRules::Verdict::NoMatch) return v == IgnoreRules::Verdict::Ignore;
      }
    }
    for (const auto* rules : {&exclude_, &global_}) {
      if (!*rules) continue;
      IgnoreRules::Verdict v = (*rules)->match(relative_to(abs, *repo_root_), is_dir);
      if (v != IgnoreRules::Verdict::NoMatch) return v == IgnoreRules::Verdict::Ignore;
    }
    return false;
  }

  void read_folder(size_t index, std::vector<size_t>& pending, std::vector<std::string>& out) {
    std::string dir_path = frames_[index].abs;
    DIR* dir = ::opendir(dir_path.c_str());
    if (dir == nullptr) return;
    struct Child {
      std::string name;
      unsigned char type;
    };
    std::vector<Child> children;
    bool has_ignore = false;
    bool has_gitignore = false;
    while (struct dirent* d = ::readdir(dir)) {
      std::string_view name = d->d_name;
      if (name.empty() || name.front() == '.') {
        has_ignore |= name == ".ignore";
        has_gitignore |= name == ".gitignore";
        continue;
      }
      unsigned char type = d->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
      }
      children.push_back(Child{std::string(name), type});
    }
    ::closedir(dir);
    if (has_ignore) frames_[index].ignore = load_rules(join_path(dir_path, ".ignore"));
    if (has_gitignore && inside_repository(dir_path)) {
      frames_[index].gitignore = load_rules(join_path(dir_path, ".gitignore"));
    }
    for (const Child& c : children) {
      std::string abs = join_path(dir_path, c.name);
      bool is_dir = c.type == DT_DIR;
      if (ignored(abs, is_dir, index)) continue;
      if (is_dir) {
        frames_.push_back(Frame{std::move(abs), index, nullptr, nullptr});
        pending.push_back(frames_.size() - 1);
        continue;
      }
      out.push_back(path_text(relative_to(abs, root_)));
      if (out.size() >= kListAllFilesMax) return;
    }
  }

  std::string root_;
  std::optional<std::string> repo_root_;
  std::shared_ptr<const IgnoreRules> exclude_;
  std::shared_ptr<const IgnoreRules> global_;
  std::deque<Frame> frames_;
};

}  // namespace

core::Result<std::vector<FsEntry>> search_file_names(const std::string& root, const std::string& query) {
  std::string needle = core::text::to_lower(core::text::trim(query));
  if (needle.empty()) return std::vector<FsEntry>{};
  if (!is_folder(root)) return core::fail("目录不存在: " + root);
  std::vector<FsEntry> results;
  size_t examined = 0;
  std::vector<std::pair<std::string, int>> stack{{root, 0}};
  auto full = [&] { return results.size() >= kSearchMaxResults || examined >= kSearchMaxExamined; };
  while (!stack.empty() && !full()) {
    auto [folder, depth] = std::move(stack.back());
    stack.pop_back();
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) continue;
    while (struct dirent* d = ::readdir(dir)) {
      std::string_view raw = d->d_name;
      if (raw == "." || raw == "..") continue;
      if (full()) break;
      ++examined;
      struct stat st;
      if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) continue;
      std::string name = path_text(raw);
      std::string lower = core::text::to_lower(name);
      std::string path = join_path(folder, raw);
      bool is_dir = S_ISDIR(st.st_mode);
      if (is_dir) {
        if (is_skipped_search_folder(lower)) continue;
        // Folders found at the deepest level are matched but not entered.
        if (depth + 1 < kSearchMaxDepth) stack.emplace_back(path, depth + 1);
      }
      if (lower.find(needle) != std::string::npos) {
        results.push_back(FsEntry{std::move(name), path_text(path), is_dir, 0, 0});
      }
    }
    ::closedir(dir);
  }
  sort_directory_order(results);
  return results;
}

core::Result<std::vector<std::string>> list_all_files(const std::string& projectPath) {
  if (!is_folder(projectPath)) return core::fail("目录不存在: " + projectPath);
  std::error_code ec;
  fs::path root = fs::absolute(projectPath, ec);
  if (ec) root = projectPath;
  std::string text = root.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return IgnoreWalk(text).run();
}

}  // namespace quelt_lib::fsx
