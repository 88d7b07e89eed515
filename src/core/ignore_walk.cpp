/*
 * Decides which entries of a source tree are left out, by consulting a chain of folder frames that
 * hold parsed ignore rules. The constructor finds the repository, loads its exclude rules and
 * builds frames from "/" down to the root's parent. Reading a folder first completes that folder's
 * own frame and then judges its entries, because the check starts at this frame and climbs the
 * parent links. A folder must therefore be read before the folders below it. The ordered walk
 * keeps to this with an explicit stack and sorts each folder's entries before it visits them.
 */
#include "core/ignore_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/fs.hpp"
#include "core/ignore.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace quelt_lib::core {

namespace fs = std::filesystem;

// Frames form a linked list towards "/", and a child's pointer keeps its ancestors alive after the
// walk has dropped them. A null rule pointer stands for a missing, unreadable or empty rules file
// alike.
struct IgnoreTree::Folder {
  std::string abs;  // no trailing "/" except for the root itself
  std::shared_ptr<const Folder> parent;
  std::shared_ptr<const IgnoreRules> ignore;     // .ignore
  std::shared_ptr<const IgnoreRules> gitignore;  // .gitignore
};

namespace {

constexpr size_t kIgnoreFileLimit = 8 << 20;

// Adds "/" only where it is missing: "/" and "a" give "/a", not "//a". An empty `dir` gives the
// bare name.
std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

// Rebuilds the path from all components but the last: "/a/b" gives "/a" and "/a" gives "/". A lone
// relative name gives an empty string, which the constructor takes as the end of its climb.
std::optional<std::string> parent_folder(std::string_view path) {
  PathParts p = split_path(path);
  if (p.parts.empty()) return std::nullopt;
  std::string out = p.absolute ? "/" : "";
  for (size_t i = 0; i + 1 < p.parts.size(); ++i) out = join(out, p.parts[i]);
  return out;
}

std::shared_ptr<const IgnoreRules> load_rules(const std::string& path) {
  Result<FileRead> read = read_file_limited(path, kIgnoreFileLimit);
  if (!read) return nullptr;
  IgnoreRules rules = IgnoreRules::parse(read->bytes);
  if (rules.empty()) return nullptr;
  return std::make_shared<const IgnoreRules>(std::move(rules));
}

// The repository's own folder for a work tree whose ".git" may be a "gitdir:" file (linked
// worktrees and submodules); info/exclude lives in the common folder.
std::optional<std::string> common_git_dir(const std::string& repo_root) {
  std::string dot_git = join(repo_root, ".git");
  struct stat st;
  if (::lstat(dot_git.c_str(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return dot_git;
  Result<FileRead> read = read_file_limited(dot_git, 64 << 10);
  if (!read) return std::nullopt;
  std::string_view text = text::trim(read->bytes);
  if (text.substr(0, 7) != "gitdir:") return std::nullopt;
  fs::path git_dir = std::string(text::trim(text.substr(7)));
  // A relative "gitdir:" path counts from the work tree, not from the process's working folder.
  if (git_dir.is_relative()) git_dir = fs::path(repo_root) / git_dir;
  // A linked worktree names its shared folder here; without this file git_dir stands as it is.
  // From "/r/.git/worktrees/w", the content "../.." normalises to "/r/.git/".
  Result<FileRead> common = read_file_limited(git_dir / "commondir", 64 << 10);
  if (common) {
    fs::path c = std::string(text::trim(common->bytes));
    git_dir = c.is_relative() ? git_dir / c : c;
  }
  return git_dir.lexically_normal().string();
}

// core.excludesFile as git itself resolves it, else git's default place.
std::optional<std::string> global_excludes_path(const std::string& repo_root) {
  ProcessSpec spec;
  spec.argv = {"git", "config", "--path", "--get", "core.excludesFile"};
  spec.cwd = repo_root;
  // With these set, git would look at the repository they name instead of the one at `cwd`.
  spec.env_remove = {"GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR", "GIT_INDEX_FILE"};
  spec.timeout = std::chrono::seconds(10);
  spec.stdout_limit = 64 << 10;
  spec.stderr_limit = 64 << 10;
  Result<ProcessResult> run = run_process(spec);
  if (run && run->status.success()) {
    std::string_view value = text::trim(run->stdout_bytes);
    // A key that is set but empty means no global file, so the default place is not tried. A
    // failed run, as for an unset key, falls through to it.
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/git/ignore";
  std::optional<fs::path> home = home_dir();
  if (!home) return std::nullopt;
  return (*home / ".config/git/ignore").string();
}

// `abs` must lie strictly below `base`: for equal paths the cut passes the end and substr throws.
// "/" is a case of its own because it already ends in the separator.
std::string_view relative_to(std::string_view abs, std::string_view base) {
  size_t cut = base == "/" ? 1 : base.size() + 1;
  return abs.substr(cut);
}

}  // namespace

IgnoreTree::IgnoreTree(std::string root) : root_(std::move(root)) {
  for (std::string dir = root_;;) {
    struct stat st;
    // Any kind of ".git" entry ends the climb, so the innermost repository wins and a "gitdir:"
    // file counts too.
    if (::lstat(join(dir, ".git").c_str(), &st) == 0) {
      repo_root_ = dir;
      break;
    }
    std::optional<std::string> parent = parent_folder(dir);
    if (!parent || parent->empty() || *parent == dir) break;
    dir = *parent;
  }
  if (repo_root_) {
    if (std::optional<std::string> git_dir = common_git_dir(*repo_root_)) {
      exclude_ = load_rules(join(*git_dir, "info/exclude"));
    }
    if (std::optional<std::string> global = global_excludes_path(*repo_root_)) global_ = load_rules(*global);
  }
  // Frames for "/" down to the parent of the root, carrying their ignore files, then the root.
  PathParts parts = split_path(root_);
  // For the root "/a/b" the loop makes frames for "/" and "/a" and leaves `dir` at the root. For
  // "/" it makes none.
  std::string dir = "/";
  std::shared_ptr<const Folder> parent;
  for (size_t i = 0; i < parts.parts.size(); ++i) {
    bool in_repo = repo_root_ && lexically_within(dir, *repo_root_);
    parent = std::make_shared<const Folder>(
        Folder{dir, parent, load_rules(join(dir, ".ignore")), in_repo ? load_rules(join(dir, ".gitignore")) : nullptr});
    dir = join(dir, parts.parts[i]);
  }
  // The root's rules stay null here; read_folder loads them as for any other folder.
  top_ = std::make_shared<Folder>(Folder{root_, parent, nullptr, nullptr});
}

IgnoreTree::~IgnoreTree() = default;

std::string_view IgnoreTree::relative(std::string_view abs) const { return relative_to(abs, root_); }

bool IgnoreTree::ignored(std::string_view abs, bool is_dir, const Folder& folder) const {
  // The category is the outer loop, so a .ignore rule in a distant parent is asked before the
  // nearest .gitignore. A Keep verdict ends the search just as Ignore does.
  for (int category = 0; category < 2; ++category) {
    for (const Folder* f = &folder; f != nullptr; f = f->parent.get()) {
      const auto& rules = category == 0 ? f->ignore : f->gitignore;
      if (!rules) continue;
      IgnoreRules::Verdict v = rules->match(relative_to(abs, f->abs), is_dir);
      if (v != IgnoreRules::Verdict::NoMatch) return v == IgnoreRules::Verdict::Ignore;
    }
  }
  for (const auto* rules : {&exclude_, &global_}) {
    if (!*rules) continue;
    // Either pointer is set only when a repository was found, so repo_root_ holds a value here.
    IgnoreRules::Verdict v = (*rules)->match(relative_to(abs, *repo_root_), is_dir);
    if (v != IgnoreRules::Verdict::NoMatch) return v == IgnoreRules::Verdict::Ignore;
  }
  return false;
}

bool IgnoreTree::read_folder(const FolderPtr& folder, std::vector<Child>& out) const {
  Folder& frame = *folder;
  const std::string& dir_path = frame.abs;
  DIR* dir = ::opendir(dir_path.c_str());
  if (dir == nullptr) return false;
  struct Named {
    std::string name;
    unsigned char type;
  };
  std::vector<Named> children;
  bool has_ignore = false;
  bool has_gitignore = false;
  while (struct dirent* d = ::readdir(dir)) {
    std::string_view name = d->d_name;
    // The leading dot also covers "." and "..", which would otherwise make the walk loop.
    if (name.empty() || name.front() == '.') {
      has_ignore |= name == ".ignore";
      has_gitignore |= name == ".gitignore";
      continue;
    }
    unsigned char type = d->d_type;
    // Some file systems give no type in the listing, so it is asked for without following links.
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    children.push_back(Named{std::string(name), type});
  }
  ::closedir(dir);
  // The rules load after the full listing, since an ignore file may be listed behind entries it
  // rules on.
  if (has_ignore) frame.ignore = load_rules(join(dir_path, ".ignore"));
  if (has_gitignore && repo_root_ && lexically_within(dir_path, *repo_root_)) {
    frame.gitignore = load_rules(join(dir_path, ".gitignore"));
  }
  for (Named& c : children) {
    std::string abs = join(dir_path, c.name);
    bool is_dir = c.type == DT_DIR;
    if (ignored(abs, is_dir, frame)) continue;
    // `abs` is copied into the new frame before the next line moves it away.
    FolderPtr sub = is_dir ? std::make_shared<Folder>(Folder{abs, folder, nullptr, nullptr}) : nullptr;
    out.push_back(Child{std::move(abs), c.type, std::move(sub)});
  }
  return true;
}

bool walk_in_order(const IgnoreTree& tree, const std::function<WalkStep(IgnoreTree::Child&)>& visit,
                   const std::function<void(const std::string& folder)>& unreadable) {
  struct Level {
    std::vector<IgnoreTree::Child> children;
    size_t next = 0;
  };
  std::vector<Level> stack;
  auto enter = [&](const IgnoreTree::FolderPtr& folder) {
    Level level;
    // An unreadable folder still pushes an empty level, which the loop pops on its next turn.
    if (!tree.read_folder(folder, level.children) && unreadable) unreadable(folder->abs);
    std::sort(level.children.begin(), level.children.end(),
              [](const IgnoreTree::Child& a, const IgnoreTree::Child& b) { return a.abs < b.abs; });
    stack.push_back(std::move(level));
  };
  enter(tree.root_folder());
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next == level.children.size()) {
      stack.pop_back();
      continue;
    }
    // The child is moved out because enter() may reallocate the stack and leave `level` dangling.
    IgnoreTree::Child child = std::move(level.children[level.next++]);
    const WalkStep step = visit(child);
    if (step == WalkStep::Stop) return false;
    if (step == WalkStep::Go && child.folder) enter(child.folder);
  }
  return true;
}

std::string walk_root_text(const std::string& path) {
  std::error_code ec;
  fs::path root = fs::absolute(path, ec);
  if (ec) root = path;
  std::string text = root.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace quelt_lib::core
