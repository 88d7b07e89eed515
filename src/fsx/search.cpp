/*
 * Walks folder trees in two ways: search_file_names matches names under fixed caps, and
 * list_all_files gathers relative file paths through an IgnoreWalk. Both keep folders still to be
 * read on an explicit stack instead of recursing, and both sort only after the walk has ended. The
 * listing may spread its stack over several threads, but it falls back to the one-thread walk when
 * the file limit is passed, which keeps the result independent of the thread count.
 */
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
#include "core/ignore_walk.hpp"
#include "core/text.hpp"
#include "core/thread.hpp"
#include "fsx/paths.hpp"

namespace quelt_lib::fsx {

namespace fs = std::filesystem;

namespace {

// stat follows links, so a link to a folder is accepted as a root even though links met during the
// search are skipped.
bool is_folder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Compares whole names and expects them lower-cased already: "Build" arrives as "build" and is
// skipped, "build2" is not.
bool is_skipped_search_folder(const std::string& lower) {
  static const char* const kSkipped[] = {"out", ".git", "dist", "build", ".next", "target", ".cache", "node_modules"};
  for (const char* s : kSkipped) {
    if (lower == s) return true;
  }
  return false;
}

using core::IgnoreTree;
using FolderPtr = IgnoreTree::FolderPtr;

// Names are nearly always valid UTF-8: copy those as they are.
std::string listed_text(std::string_view rel) {
  return core::text::is_valid_utf8(rel) ? std::string(rel) : path_text(rel);
}

class IgnoreWalk {
 public:
  explicit IgnoreWalk(std::string root) : tree_(std::move(root)) {}

  std::vector<std::string> run(unsigned threads) {
    FolderPtr top = tree_.root_folder();
    std::vector<std::string> out;
    // The limit cuts the sequential walk's order; past it only that walk gives the same list.
    if (threads <= 1 || !run_parallel(top, threads, out)) out = run_sequential(std::move(top));
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  // The last folder pushed is read first, which makes the walk depth-first. Which files survive
  // the limit depends on this order, so changing it changes the list of a large tree.
  std::vector<std::string> run_sequential(FolderPtr top) {
    std::vector<std::string> out;
    std::vector<FolderPtr> pending{std::move(top)};
    while (!pending.empty() && out.size() < kListAllFilesMax) {
      FolderPtr frame = std::move(pending.back());
      pending.pop_back();
      read_folder(frame, pending, out, kListAllFilesMax);
    }
    return out;
  }

  // Folders from a shared stack on `threads` threads, each keeping its own files. False when
  // more than the limit turned up.
  bool run_parallel(FolderPtr top, unsigned threads, std::vector<std::string>& out) {
    // `mu` guards pending, busy, over and total. Each vector in `found` belongs to one thread and
    // is filled without the lock.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<FolderPtr> pending{std::move(top)};
    unsigned busy = 0;
    bool over = false;
    size_t total = 0;
    std::vector<std::vector<std::string>> found(threads);
    auto work = [&](std::vector<std::string>& mine) {
      std::vector<FolderPtr> children;
      std::unique_lock lock(mu);
      for (;;) {
        // An empty stack alone doesn't mean the end: a busy thread may still add folders. The walk
        // is over when the stack is empty and nobody is reading.
        cv.wait(lock, [&] { return over || !pending.empty() || busy == 0; });
        if (over || pending.empty()) break;
        FolderPtr frame = std::move(pending.back());
        pending.pop_back();
        // Counted under the same lock as the pop. Otherwise another thread could see an empty
        // stack with nobody busy and leave while this folder's children are still to come.
        ++busy;
        lock.unlock();
        size_t before = mine.size();
        // No limit per folder here, since the limit applies to the total of all threads, which is
        // checked once the lock is held again.
        read_folder(frame, children, mine, SIZE_MAX);
        frame.reset();
        lock.lock();
        --busy;
        total += mine.size() - before;
        if (total > kListAllFilesMax) over = true;
        for (FolderPtr& c : children) pending.push_back(std::move(c));
        children.clear();
        // This thread loops and can take one folder itself. Several folders, the end or an overrun
        // concern all waiters; a single folder needs at most one; with none left and others still
        // reading, nobody is woken.
        if (over || pending.size() > 1 || busy == 0) {
          cv.notify_all();
        } else if (!pending.empty()) {
          cv.notify_one();
        }
      }
      cv.notify_all();
    };
    std::vector<std::thread> pool;
    // Needs `threads` of at least 2, which run() ensures; 0 would wrap around.
    pool.reserve(threads - 1);
    for (unsigned i = 1; i < threads; ++i) {
      // The thread holds references to `work` and to its slot in `found`, so `found` must not be
      // resized and all threads must be joined before this function returns.
      core::Result<std::thread> t = core::spawn_named("quelt-fs-list", [&work, &mine = found[i]] { work(mine); });
      if (!t) break;  // fewer threads read the same folders
      pool.push_back(std::move(*t));
    }
    // The calling thread is a worker too, so the walk finishes even if no thread could be started.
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

  // Its files (up to `limit` in all) to `out`, its folders to `pending` in the order they were read.
  void read_folder(const FolderPtr& folder, std::vector<FolderPtr>& pending, std::vector<std::string>& out,
                   size_t limit) const {
    std::vector<IgnoreTree::Child> children;
    tree_.read_folder(folder, children);
    for (IgnoreTree::Child& c : children) {
      if (c.folder) {
        pending.push_back(std::move(c.folder));
        continue;
      }
      out.push_back(listed_text(tree_.relative(c.abs)));
      // `limit` counts everything in `out`, not just this folder's files. Stopping here may leave
      // children unread, which is fine because the sequential loop ends at the same count.
      if (out.size() >= limit) return;
    }
  }

  IgnoreTree tree_;
};

}  // namespace

core::Result<std::vector<FsEntry>> search_file_names(const std::string& root, const std::string& query) {
  std::string needle = core::text::to_lower(core::text::trim(query));
  // A blank query finds nothing rather than matching every name, and it succeeds even when the
  // root is missing.
  if (needle.empty()) return std::vector<FsEntry>{};
  if (!is_folder(root)) return core::fail(kFolderMissing + root);
  std::vector<FsEntry> results;
  size_t examined = 0;
  std::vector<std::pair<std::string, int>> stack{{root, 0}};
  auto full = [&] { return results.size() >= kSearchMaxResults || examined >= kSearchMaxExamined; };
  while (!stack.empty() && !full()) {
    auto [folder, depth] = std::move(stack.back());
    stack.pop_back();
    DIR* dir = ::opendir(folder.c_str());
    // A folder that can't be opened is passed over, so one unreadable branch doesn't fail the
    // search.
    if (dir == nullptr) continue;
    while (struct dirent* d = ::readdir(dir)) {
      std::string_view raw = d->d_name;
      if (raw == "." || raw == "..") continue;
      if (full()) break;
      // Counted before the checks below, so links and skipped folders use up the examination cap
      // too.
      ++examined;
      struct stat st;
      if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) continue;
      std::string name = path_text(raw);
      std::string lower = core::text::to_lower(name);
      // Built from the raw bytes so that the folder can be opened later; path_text is applied only
      // to what is shown.
      std::string path = join_path(folder, raw);
      bool is_dir = S_ISDIR(st.st_mode);
      if (is_dir) {
        // Comes before the match, so a folder named "build" is not listed even for the query
        // "build".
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
  // Sorts what the walk had found when it stopped; with a cap reached, these are the first matches
  // met, not the first in sorted order.
  sort_directory_order(results);
  return results;
}

core::Result<std::vector<std::string>> list_all_files(const std::string& projectPath, int threads) {
  if (!is_folder(projectPath)) return core::fail(kFolderMissing + projectPath);
  // hardware_concurrency may return 0 when the count is unknown, so the lower bound keeps one
  // thread. A negative `threads` is treated like 0.
  unsigned n = threads > 0 ? static_cast<unsigned>(threads) : std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  return IgnoreWalk(core::walk_root_text(projectPath)).run(n);
}

}  // namespace quelt_lib::fsx
