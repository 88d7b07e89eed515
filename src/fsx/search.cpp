#include "fsx/search.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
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

// A folder of the walk with the ignore files it holds. Filled in by the one thread that reads the
// folder, before any child is made, and read-only from then on: children share it by pointer.
struct Frame {
  std::string abs;  // no trailing "/" except for the root itself
  std::shared_ptr<const Frame> parent;
  std::shared_ptr<const IgnoreRules> ignore;     // .ignore
  std::shared_ptr<const IgnoreRules> gitignore;  // .gitignore
};
using FramePtr = std::shared_ptr<Frame>;

std::string_view relative_to(std::string_view abs, std::string_view base) {
  size_t cut = base == "/" ? 1 : base.size() + 1;
  return abs.substr(cut);
}

// Names are nearly always valid UTF-8: copy those as they are.
std::string listed_text(std::string_view rel) {
  return core::text::is_valid_utf8(rel) ? std::string(rel) : path_text(rel);
}

class IgnoreWalk {
 public:
  explicit IgnoreWalk(std::string root) : root_(std::move(root)) {}

  std::vector<std::string> run(unsigned threads) {
    find_repository();
    FramePtr top = ancestor_frames();
    std::vector<std::string> out;
    // The limit cuts the sequential walk's order; past it only that walk gives the same list.
    if (threads <= 1 || !run_parallel(top, threads, out)) out = run_sequential(std::move(top));
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::vector<std::string> run_sequential(FramePtr top) {
    std::vector<std::string> out;
    std::vector<FramePtr> pending{std::move(top)};
    while (!pending.empty() && out.size() < kListAllFilesMax) {
      FramePtr frame = std::move(pending.back());
      pending.pop_back();
      read_folder(frame, pending, out, kListAllFilesMax);
    }
    return out;
  }

  // Folders from a shared stack on `threads` threads, each keeping its own files. False when
  // more than the limit turned up.
  bool run_parallel(FramePtr top, unsigned threads, std::vector<std::string>& out) {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<FramePtr> pending{std::move(top)};
    unsigned busy = 0;
    bool over = false;
    size_t total = 0;
    std::vector<std::vector<std::string>> found(threads);
    auto work = [&](std::vector<std::string>& mine) {
      std::vector<FramePtr> children;
      std::unique_lock lock(mu);
      for (;;) {
        cv.wait(lock, [&] { return over || !pending.empty() || busy == 0; });
        if (over || pending.empty()) break;
        FramePtr frame = std::move(pending.back());
        pending.pop_back();
        ++busy;
        lock.unlock();
        size_t before = mine.size();
        read_folder(frame, children, mine, SIZE_MAX);
        frame.reset();
        lock.lock();
        --busy;
        total += mine.size() - before;
        if (total > kListAllFilesMax) over = true;
        for (FramePtr& c : children) pending.push_back(std::move(c));
        children.clear();
        if (over || pending.size() > 1 || busy == 0) {
          cv.notify_all();
        } else if (!pending.empty()) {
          cv.notify_one();
        }
      }
      cv.notify_all();
    };
    std::vector<std::thread> pool;
    pool.reserve(threads - 1);
    for (unsigned i = 1; i < threads; ++i) {
      try {
        pool.emplace_back(work, std::ref(found[i]));
      } catch (const std::system_error&) {
        break;  // fewer threads read the same folders
      }
    }
    work(found[0]);
    for (std::thread& t : pool) t.join();
    if (over) return false;
    out = std::move(found[0]);
    out.reserve(total);
    for (unsigned i = 1; i < threads; ++i) {
      std::move(found[i].begin(), found[i].end(), std::back_inserter(out));
    }
    return true;
  }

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
  FramePtr ancestor_frames() {
    core::PathParts parts = core::split_path(root_);
    std::string dir = "/";
    std::shared_ptr<const Frame> parent;
    for (size_t i = 0; i < parts.parts.size(); ++i) {
      parent = std::make_shared<const Frame>(
          Frame{dir, parent, load_rules(join_path(dir, ".ignore")),
                inside_repository(dir) ? load_rules(join_path(dir, ".gitignore")) : nullptr});
      dir = join_path(dir, parts.parts[i]);
    }
    return std::make_shared<Frame>(Frame{root_, parent, nullptr, nullptr});
  }

  bool ignored(std::string_view abs, bool is_dir, const Frame& frame) const {
    for (int category = 0; category < 2; ++category) {
      for (const Frame* f = &frame; f != nullptr; f = f->parent.get()) {
        const auto& rules = category == 0 ? f->ignore : f->gitignore;
        if (!rules) continue;
        IgnoreRules::Verdict v = rules->match(relative_to(abs, f->abs), is_dir);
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

  // Reads one folder: its ignore files into `frame`, its files (up to `limit` in all) to `out`,
  // its folders to `pending` in the order they were read.
  void read_folder(const FramePtr& folder, std::vector<FramePtr>& pending, std::vector<std::string>& out,
                   size_t limit) const {
    Frame& frame = *folder;
    const std::string& dir_path = frame.abs;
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
    if (has_ignore) frame.ignore = load_rules(join_path(dir_path, ".ignore"));
    if (has_gitignore && inside_repository(dir_path)) {
      frame.gitignore = load_rules(join_path(dir_path, ".gitignore"));
    }
    std::string abs = dir_path;
    if (abs.back() != '/') abs += '/';
    const size_t stem = abs.size();
    for (const Child& c : children) {
      abs.resize(stem);
      abs += c.name;
      bool is_dir = c.type == DT_DIR;
      if (ignored(abs, is_dir, frame)) continue;
      if (is_dir) {
        pending.push_back(std::make_shared<Frame>(Frame{abs, folder, nullptr, nullptr}));
        continue;
      }
      out.push_back(listed_text(relative_to(abs, root_)));
      if (out.size() >= limit) return;
    }
  }

  std::string root_;
  std::optional<std::string> repo_root_;
  std::shared_ptr<const IgnoreRules> exclude_;
  std::shared_ptr<const IgnoreRules> global_;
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

core::Result<std::vector<std::string>> list_all_files(const std::string& projectPath, int threads) {
  if (!is_folder(projectPath)) return core::fail("目录不存在: " + projectPath);
  std::error_code ec;
  fs::path root = fs::absolute(projectPath, ec);
  if (ec) root = projectPath;
  std::string text = root.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  unsigned n = threads > 0 ? static_cast<unsigned>(threads) : std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  return IgnoreWalk(text).run(n);
}

}  // namespace quelt_lib::fsx
