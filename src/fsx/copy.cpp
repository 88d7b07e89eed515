/*
 * Copies or moves a file or folder tree into a destination folder. copy_path and move_path both
 * start with check_tree_operation and meet again in copy_tree_into, which move_path needs only
 * when its plain rename fails. The tree walk hands regular files to copy_regular_file, and
 * copy_bytes transfers the data. The count of entries left out comes back in CopyOutcome, where
 * move_path uses it to decide whether the source may go to the trash. An error ends the walk at
 * once and leaves what was already copied in place.
 */
#include "fsx/copy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/exclusive_file.hpp"
#include "core/fd.hpp"
#include "core/fd_io.hpp"
#include "core/fs.hpp"
#include "core/regular_file.hpp"
#include "fsx/paths.hpp"
#include "fsx/trash.hpp"

namespace quelt_lib::fsx {

namespace fs = std::filesystem;

namespace {

core::Error os_error(int errnum) { return core::fail(core::os_error_text(errnum)); }

// A dangling link counts as missing here, the opposite of taken().
bool exists_following_links(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool is_folder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Dangling links count as taken, so a new item is never created through one.
bool taken(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// NotRegular is a value and not an error, so the tree walk can count the entry and go on, while
// the copy of a single item turns it into a failure.
enum class FileCopy { Copied, NotRegular };

// Tries a clone that shares the data blocks, then copy_file_range, then read and write. A failed
// clone moves no offset and its errno is ignored, as the next way starts from the beginning and
// meets any real trouble itself.
core::Status copy_bytes(int in, int out) {
  if (::ioctl(out, FICLONE, in) == 0) return {};
  for (;;) {
    // With null offsets the call advances the positions of both descriptors. Each round asks for
    // up to 1 GiB and may move less, so only 0, the end of the source, finishes the copy.
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t{1} << 30, 0);
    if (n > 0) continue;
    if (n == 0) return {};
    if (errno == EINTR) continue;
    // These mean that the kernel or this pair of files does not support the call, such as EXDEV
    // across file systems. Other errors, a full disk for example, would stop the plain loop too.
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) break;
    return os_error(errno);
  }
  // Both offsets moved together, so the plain loop goes on where copy_file_range stopped.
  std::vector<char> buffer(1 << 16);
  for (;;) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) return {};
    if (int err = core::write_all(out, std::string_view(buffer.data(), static_cast<size_t>(n))); err != 0) {
      return os_error(err);
    }
  }
}

// Opens without following links and without blocking, so a FIFO that took a file's place is
// reported instead of waited on.
core::Result<FileCopy> copy_regular_file(const std::string& src, const std::string& dst) {
  core::OpenedFile in = core::open_regular_file(src);
  // ELOOP means that a link now stands at the path. It drops through to NotRegular, so a file
  // swapped for a link since the lstat is skipped and does not end the whole copy.
  if (in.check == core::FileCheck::OsError && in.error != ELOOP) return os_error(in.error);
  if (in.check != core::FileCheck::Ok) return FileCopy::NotRegular;
  // Created only after the source has opened, so a refused source leaves no empty file behind.
  core::UniqueFd out = core::create_exclusive_file(dst);
  if (!out.open()) return os_error(errno);
  core::Status copied = copy_bytes(in.fd.get(), out.get());
  in.fd.reset();
  // The mode comes after the data because writing can clear the setuid and setgid bits, and
  // through fchmod because the umask does not apply there.
  if (copied && ::fchmod(out.get(), in.st.st_mode & 07777) != 0) copied = os_error(errno);
  // close can report a delayed write error, so its result counts unless an earlier error is
  // already held. release() keeps UniqueFd from closing the descriptor twice; after EINTR Linux
  // has closed it anyway.
  if (::close(out.release()) != 0 && copied && errno != EINTR) copied = os_error(errno);
  QUELT_RETURN_IF_ERROR(copied);
  return FileCopy::Copied;
}

// `dest` holds the raw bytes of the path; callers convert it with path_text before they return it.
struct CopyOutcome {
  std::string dest;
  size_t skipped = 0;  // links and special files left out
};

// A link or special file given as `src` itself is an error, whereas one found inside a folder only
// raises `skipped`.
core::Result<CopyOutcome> copy_tree_into(const std::string& src, const std::string& destDir) {
  std::optional<std::string> name = file_name_of(src);
  if (!name) return core::fail("无法获取名称");
  CopyOutcome outcome;
  outcome.dest = unique_destination(destDir, *name);
  struct stat st;
  if (::lstat(src.c_str(), &st) != 0) return os_error(errno);
  if (S_ISLNK(st.st_mode)) return core::fail("不支持复制符号链接");
  if (S_ISREG(st.st_mode)) {
    core::Result<FileCopy> c = copy_regular_file(src, outcome.dest);
    QUELT_RETURN_IF_ERROR(c);
    if (*c == FileCopy::NotRegular) return core::fail("不支持复制特殊文件");
    return outcome;
  }
  if (!S_ISDIR(st.st_mode)) return core::fail("不支持复制特殊文件");

  std::error_code ec;
  fs::create_directories(outcome.dest, ec);
  if (ec) return os_error(ec.value());
  // The copy's own folder is never walked into, even when it lies inside the source.
  struct stat made;
  if (::stat(outcome.dest.c_str(), &made) != 0) return os_error(errno);

  // Each pair is a source folder and its already created copy. A stack on the heap replaces
  // recursion, so deep trees do not use up the call stack.
  std::vector<std::pair<std::string, std::string>> stack{{src, outcome.dest}};
  while (!stack.empty()) {
    auto [from, to] = std::move(stack.back());
    stack.pop_back();
    DIR* dir = ::opendir(from.c_str());
    if (dir == nullptr) return os_error(errno);
    // The names are gathered and the folder closed before any child is handled, so one directory
    // stream is open at a time and the early returns below leak none.
    std::vector<std::string> names;
    while (struct dirent* d = ::readdir(dir)) {
      std::string_view n = d->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(dir);
    for (const std::string& child : names) {
      std::string child_src = join_path(from, child);
      std::string child_dst = join_path(to, child);
      struct stat cs;
      if (::lstat(child_src.c_str(), &cs) != 0) return os_error(errno);
      if (S_ISDIR(cs.st_mode)) {
        // Device and inode identify the folder whatever path leads to it. Copying /w into /w/sub
        // creates /w/sub/w; without this test the walk would find that folder under /w/sub and
        // keep copying it into itself.
        if (cs.st_dev == made.st_dev && cs.st_ino == made.st_ino) continue;
        if (::mkdir(child_dst.c_str(), 0777) != 0) return os_error(errno);
        stack.emplace_back(child_src, child_dst);
      } else if (S_ISREG(cs.st_mode)) {
        core::Result<FileCopy> c = copy_regular_file(child_src, child_dst);
        QUELT_RETURN_IF_ERROR(c);
        if (*c == FileCopy::NotRegular) ++outcome.skipped;
      } else {
        ++outcome.skipped;
      }
    }
  }
  return outcome;
}

// The shared checks of copy and move, in their order.
core::Status check_tree_operation(const std::string& src, const std::string& destDir,
                                  const char* into_itself) {
  // The order decides which message the user gets, and the containment test last can rely on both
  // paths existing.
  if (root_guard_refuses(src)) return core::fail(kRootRefused);
  if (!exists_following_links(src)) return core::fail("源不存在: " + src);
  if (!is_folder(destDir)) return core::fail("目标目录不存在: " + destDir);
  // The source itself is not resolved: a link is its own item, not the folder it names.
  if (core::lexically_within(core::resolve_path(destDir), resolve_parent(src))) return core::fail(into_itself);
  return {};
}

}  // namespace

std::string unique_destination(const std::string& folder, const std::string& name) {
  std::string first = join_path(folder, name);
  if (!taken(first)) return first;
  std::string stem = name;
  std::string ext;
  size_t dot = name.rfind('.');
  // Only the last dot splits, and a leading one does not: "a.tar.gz" becomes "a.tar (2).gz" and
  // ".env" becomes ".env (2)".
  if (dot != std::string::npos && dot != 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  for (int n = 2; n <= 999; ++n) {
    std::string candidate = join_path(folder, stem + " (" + std::to_string(n) + ")" + ext);
    if (!taken(candidate)) return candidate;
  }
  return join_path(folder, stem + "-" + std::to_string(core::now_ms()) + ext);
}

core::Result<std::string> copy_path(const std::string& src, const std::string& destDir) {
  QUELT_TRY(check_tree_operation(src, destDir, "不能复制到自身内部"));
  return copy_into_dir(src, destDir);
}

// The skipped count is dropped here, so a copy that left entries out still succeeds; the source is
// untouched and nothing is lost.
core::Result<std::string> copy_into_dir(const std::string& src, const std::string& destDir) {
  core::Result<CopyOutcome> c = copy_tree_into(src, destDir);
  QUELT_RETURN_IF_ERROR(c);
  return path_text(c->dest);
}

core::Result<std::string> move_path(const std::string& src, const std::string& destDir) {
  QUELT_TRY(check_tree_operation(src, destDir, "不能移动到自身内部"));
  std::optional<std::string> name = file_name_of(src);
  if (!name) return core::fail("无法获取名称");
  std::string target = join_path(destDir, *name);
  if (rename_no_replace(src, target)) return path_text(target);

  core::Result<CopyOutcome> c = copy_tree_into(src, destDir);
  QUELT_RETURN_IF_ERROR(c);
  if (c->skipped > 0) {
    return core::fail("已复制到目标，但有 " + std::to_string(c->skipped) +
                      " 个符号链接或特殊文件无法复制，源已保留: " + path_text(c->dest));
  }
  // Reached only when the copy is complete. If the trash refuses, both trees remain and the error
  // says so.
  core::Status trashed = trash_path(src);
  if (!trashed) return core::fail("已复制到目标，但源删除失败: " + trashed.error());
  return path_text(c->dest);
}

}  // namespace quelt_lib::fsx
