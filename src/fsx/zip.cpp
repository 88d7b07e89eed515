/*
 * Packs paths into a fresh zip archive and unpacks an archive into an existing folder. When
 * packing, add_source only registers entries; file_source reads their bytes when zip_close writes
 * the archive, so the shared ArchiveErrors must live until then. Unpacking first weighs the sizes
 * the archive declares, then writes each file to a temp name beside its target and renames them
 * all after the last entry. An Extraction carries the temps, new folders and byte counts through
 * these steps, and take_back works from it when one fails.
 */
#include "fsx/zip.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>

#include "core/exclusive_file.hpp"
#include "core/fd_io.hpp"
#include "core/fs.hpp"
#include "core/regular_file.hpp"
#include "fsx/copy.hpp"
#include "fsx/paths.hpp"

namespace quelt_lib::fsx {

namespace {

core::Error os_error(int errnum) { return core::fail(core::os_error_text(errnum)); }

// A DOS date holds the years since 1980 from bit 9 up, the month in bits 5 to 8 and the day in the
// low five bits, giving 0 + 32 + 1 = 33. Month and day start at 1, so a plain 0 would not be a
// valid date.
constexpr zip_uint16_t kDosDate1980 = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
constexpr zip_uint16_t kDosTimeMidnight = 0;
constexpr zip_uint32_t kFolderMode = S_IFDIR | 0755;
constexpr zip_uint32_t kFileMode = S_IFREG | 0644;
// zlib's default; the zip library would otherwise pick its slowest level.
constexpr zip_uint32_t kDeflateLevel = 6;

// The first operating-system failure of any entry's source, so the archive's error names it
// rather than the zip library's summary.
struct ArchiveErrors {
  std::optional<std::string> os_error;
};

// A file read only when the archive is written: opened then, without following links and
// without blocking, so a FIFO that took the file's place fails instead of hanging.
struct FileSource {
  std::string path;
  // The size seen when add_source walked the tree; it is what the library is told and what seeks
  // are measured against.
  zip_uint64_t size = 0;
  // -1 while closed, which lets both CLOSE and FREE run without closing a descriptor twice.
  int fd = -1;
  zip_error_t error;
  // Not owned; shared by the sources of one archive.
  ArchiveErrors* errors = nullptr;

  void fail(int errnum) {
    zip_error_set(&error, ZIP_ER_OPEN, errnum);
    if (!errors->os_error) errors->os_error = core::os_error_text(errnum);
  }
};

// The libzip callback for one file. A command that fails leaves its reason in s->error and returns
// -1; the library then fetches the reason with ZIP_SOURCE_ERROR.
zip_int64_t file_source(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<FileSource*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN: {
      core::OpenedFile opened = core::open_regular_file(s->path);
      if (opened.check != core::FileCheck::Ok) {
        // Only an OsError result uses the errno it carries; other refusals, such as a path that is
        // no longer a regular file, are reported as EINVAL.
        s->fail(opened.check == core::FileCheck::OsError ? opened.error : EINVAL);
        return -1;
      }
      s->fd = opened.fd.release();
      return 0;
    }
    case ZIP_SOURCE_READ: {
      for (;;) {
        // A short read is a valid answer, and 0 tells the library that the file has ended. Only an
        // interrupted call is repeated.
        ssize_t n = ::read(s->fd, data, len);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        zip_error_set(&s->error, ZIP_ER_READ, errno);
        if (!s->errors->os_error) s->errors->os_error = core::os_error_text(errno);
        return -1;
      }
    }
    case ZIP_SOURCE_CLOSE:
      if (s->fd >= 0) ::close(s->fd);
      s->fd = -1;
      return 0;
    case ZIP_SOURCE_SEEK: {
      // The library passes an offset and an origin; the helper turns them into an absolute
      // position and rejects one outside 0 to s->size.
      zip_int64_t off = zip_source_seek_compute_offset(
          static_cast<zip_uint64_t>(::lseek(s->fd, 0, SEEK_CUR)), s->size, data, len, &s->error);
      if (off < 0) return -1;
      if (::lseek(s->fd, off, SEEK_SET) < 0) {
        zip_error_set(&s->error, ZIP_ER_SEEK, errno);
        return -1;
      }
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return ::lseek(s->fd, 0, SEEK_CUR);
    case ZIP_SOURCE_STAT: {
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &s->error);
      if (st == nullptr) return -1;
      zip_stat_init(st);
      st->size = s->size;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, len);
    // The last command a source receives, and the place where the state allocated in add_source is
    // deleted. The library may free a source it never opened, so `fd` can still be -1.
    case ZIP_SOURCE_FREE:
      if (s->fd >= 0) ::close(s->fd);
      zip_error_fini(&s->error);
      delete s;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return ZIP_SOURCE_SUPPORTS_SEEKABLE;
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

std::string archive_error(zip_t* za) { return zip_error_strerror(zip_get_error(za)); }

// Gives entries fixed permissions and a fixed time instead of those of the source. Unix modes sit
// in the upper 16 bits of the external attributes: a file's 0100644 is 0x81A4 and is stored as
// 0x81A40000.
core::Status set_entry_meta(zip_t* za, zip_int64_t index, zip_uint32_t mode, zip_int32_t method,
                            zip_uint32_t level) {
  auto i = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(za, i, method, level) != 0 ||
      zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, mode << 16) != 0 ||
      zip_file_set_dostime(za, i, kDosTimeMidnight, kDosDate1980, 0) != 0) {
    return core::fail(archive_error(za));
  }
  return {};
}

// Registers `source` and everything below it. Entry names start at the source's own name: for
// /home/docs holding a.txt they are "docs/" and "docs/a.txt". Links are left out, and the first
// path that can't be examined or opened fails the whole archive.
core::Status add_source(zip_t* za, const std::string& source, const struct stat& archive,
                        ArchiveErrors& errors) {
  std::optional<std::string> name = file_name_of(source);
  if (!name) return core::fail("无法获取名称");
  std::vector<std::pair<std::string, std::string>> stack{{source, *name}};
  while (!stack.empty()) {
    auto [path, entry] = std::move(stack.back());
    stack.pop_back();
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return os_error(errno);
    if (S_ISLNK(st.st_mode)) continue;
    // Device and inode identify the file however its path is spelled, so the archive is recognised
    // even when reached by another route.
    if (st.st_dev == archive.st_dev && st.st_ino == archive.st_ino) continue;
    if (S_ISDIR(st.st_mode)) {
      // The trailing slash marks a folder in a zip, and the folder gets its own entry so that
      // empty ones survive.
      zip_int64_t index = zip_dir_add(za, (entry + "/").c_str(), ZIP_FL_ENC_GUESS);
      if (index < 0) return core::fail(archive_error(za));
      core::Status meta = set_entry_meta(za, index, kFolderMode, ZIP_CM_STORE, 0);
      if (!meta) return meta;
      DIR* dir = ::opendir(path.c_str());
      if (dir == nullptr) return os_error(errno);
      while (struct dirent* d = ::readdir(dir)) {
        std::string_view child = d->d_name;
        if (child == "." || child == "..") continue;
        stack.emplace_back(join_path(path, child), entry + "/" + std::string(child));
      }
      ::closedir(dir);
      continue;
    }
    // FIFOs, sockets and devices would block or never end.
    if (!S_ISREG(st.st_mode)) continue;
    // Opened and closed again just to find an unreadable file now, while the walk can still report
    // the system error directly, instead of when the archive is written.
    int probe = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (probe < 0) return os_error(errno);
    ::close(probe);
    // Ownership moves in steps: this function frees the state until zip_source_function succeeds,
    // then the source owns it, and after zip_file_add the archive owns the source.
    auto* state = new FileSource{path, static_cast<zip_uint64_t>(st.st_size), -1, {}, &errors};
    zip_error_init(&state->error);
    zip_source_t* src = zip_source_function(za, file_source, state);
    if (src == nullptr) {
      zip_error_fini(&state->error);
      delete state;
      return core::fail(archive_error(za));
    }
    zip_int64_t index = zip_file_add(za, entry.c_str(), src, ZIP_FL_ENC_GUESS);
    if (index < 0) {
      // Frees `state` as well, through ZIP_SOURCE_FREE, so it must not be deleted here too.
      zip_source_free(src);
      return core::fail(archive_error(za));
    }
    core::Status meta = set_entry_meta(za, index, kFileMode, ZIP_CM_DEFLATE, kDeflateLevel);
    if (!meta) return meta;
  }
  return {};
}

// An archive without entries: just the end-of-central-directory record. The zip library would
// delete the file instead of writing it.
core::Status write_empty_archive(const std::string& path) {
  // The remaining 18 bytes are zero: no entries, no directory and no comment. The size is passed
  // explicitly below because the text contains zero bytes.
  static const char kEmpty[22] = {'P', 'K', 5, 6};
  core::Status w = core::atomic_write(path, std::string_view(kEmpty, sizeof kEmpty));
  return w;
}

// Components of an entry name that stay inside the destination; nullopt when it is absolute,
// climbs above the top or holds a zero byte. "." is dropped and ".." undone lexically, so that
// no link already in the destination is ever walked through by "..".
std::optional<std::vector<std::string>> enclosed_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (!name.empty() && name.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  size_t i = 0;
  // "a/./b/../c" gives a, c; "a//b/" gives a, b; "a/../../x" is refused because the second ".."
  // finds nothing to undo. An empty name gives an empty list, not nullopt.
  while (i <= name.size()) {
    size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    std::string_view part = name.substr(i, j - i);
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    i = j + 1;
  }
  return parts;
}

enum class Made { Ok, Outside };

// What an extraction has put down so far, so that a failure can take it back: the folders it
// made and the finished files waiting beside their places.
struct Extraction {
  struct Pending {
    std::string temp;
    std::string target;
  };
  std::vector<std::string> made_folders;
  std::vector<Pending> pending;
  uint64_t written = 0;
  // Both counts cover the whole archive, not one entry.
  uint64_t declared = 0;  // what the archive's directory says all files hold

  // Removes what was put down, newest first; the paths that would not go.
  std::vector<std::string> take_back() {
    std::vector<std::string> left;
    for (const Pending& p : pending) {
      // ENOENT is no failure: the temp name is gone once its file has been moved into place.
      if (::unlink(p.temp.c_str()) != 0 && errno != ENOENT) left.push_back(p.temp);
    }
    // Parents are recorded before their children, so going backwards empties a folder before its
    // own turn. rmdir refuses a folder that still holds something, so files that were there or
    // moved in are not lost; such a folder is returned as left over.
    for (auto it = made_folders.rbegin(); it != made_folders.rend(); ++it) {
      if (::rmdir(it->c_str()) != 0 && errno != ENOENT) left.push_back(*it);
    }
    pending.clear();
    made_folders.clear();
    return left;
  }
};

// Creates the folders below `root` one component at a time; an existing link among them means
// the entry would land outside the destination.
core::Result<Made> make_folders(const std::string& root, const std::vector<std::string>& parts,
                                size_t count, Extraction& done) {
  std::string path = root;
  for (size_t i = 0; i < count; ++i) {
    path = join_path(path, parts[i]);
    struct stat st;
    // lstat looks at the link itself; stat would follow it and take a link to a folder for a
    // folder.
    if (::lstat(path.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) return Made::Outside;
      if (S_ISDIR(st.st_mode)) continue;
      return os_error(EEXIST);
    }
    if (errno != ENOENT) return os_error(errno);
    if (::mkdir(path.c_str(), 0777) == 0) {
      // Only folders created here are recorded, so take_back never tries to remove one that was
      // there before.
      done.made_folders.push_back(path);
    } else if (errno != EEXIST) {
      return os_error(errno);
    }
  }
  return Made::Ok;
}

std::string size_text(uint64_t bytes) {
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return std::to_string(bytes) + " 字节";
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  // 1536 bytes become "1.5 KiB". The loop stops at the last unit, so 5000 TiB stays "5000.0 TiB";
  // even the largest 64-bit count fits in `out`.
  for (value /= 1024; value >= 1024 && unit + 1 < std::size(kUnits); ++unit) value /= 1024;
  char out[32];
  std::snprintf(out, sizeof out, "%.1f %s", value, kUnits[unit]);
  return out;
}

// The declared total against the limits and the destination's free space, before anything is
// written.
core::Status check_unpacked_size(uint64_t total, uint64_t archive_size, const std::string& destDir,
                                 const UnzipLimits& limits) {
  if (total > limits.max_total) {
    return core::fail("解压后共 " + size_text(total) + ",超过上限 " + size_text(limits.max_total) +
                      ",已停止解压");
  }
  // Dividing the total avoids the overflow that multiplying archive_size could cause. With a
  // max_ratio of 100 and a 10-byte archive, 1099 bytes pass (10 is not above 10) and 1100 are
  // refused. max_ratio must not be 0.
  if (total > limits.ratio_from && total / limits.max_ratio > archive_size) {
    return core::fail("解压后大小是压缩包的 " + std::to_string(total / std::max<uint64_t>(archive_size, 1)) +
                      " 倍,超过 " + std::to_string(limits.max_ratio) + ":1,疑似压缩炸弹,已停止解压");
  }
  struct statvfs vfs;
  if (::statvfs(destDir.c_str(), &vfs) != 0) return os_error(errno);
  // f_bavail counts the blocks open to ordinary users, in units of f_frsize.
  const uint64_t free_bytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  // The subtraction is unsigned, so less free space than the reserve must give 0 instead of
  // wrapping to a huge number. A total of 0 passes even then.
  const uint64_t usable = free_bytes > limits.keep_free ? free_bytes - limits.keep_free : 0;
  if (total > usable) {
    return core::fail("目标磁盘空间不足: 解压需要 " + size_text(total) + ",可用 " + size_text(usable) +
                      ",已停止解压");
  }
  return {};
}

constexpr const char kMoreThanDeclared[] = "压缩包中的数据超过其声明的大小,疑似压缩炸弹,已停止解压";

// Unpacks one entry into a fresh file beside `out_path`, to be moved in when every entry is
// through. A link or a special file at `out_path` is left alone, as before.
core::Status extract_file(zip_file_t* zf, const std::string& out_path, Extraction& done) {
  // Unpacking may run on several threads of one process, so the process id alone would not keep
  // temp names apart.
  static std::atomic<uint64_t> counter{0};
  struct stat existing;
  std::optional<mode_t> keep_mode;
  if (::lstat(out_path.c_str(), &existing) == 0) {
    if (S_ISDIR(existing.st_mode)) return os_error(EISDIR);
    if (!S_ISREG(existing.st_mode)) return {};
    // The rename replaces the old file together with its permissions, so they are copied to the
    // new one.
    keep_mode = existing.st_mode & 07777;
  }
  std::optional<std::string> parent = parent_of(out_path);
  // Placed in the target's own folder, so the later rename stays within one directory and needs no
  // copying.
  const std::string temp = join_path(parent.value_or(""), ".quelt-unzip-" + std::to_string(::getpid()) + "-" +
                                                               std::to_string(counter.fetch_add(1)));
  int fd = core::create_exclusive_file(temp, 0666).release();
  if (fd < 0) return os_error(errno);
  // Recorded before the first byte is written, so a failure halfway still gets the temp file
  // removed.
  done.pending.push_back({temp, out_path});
  if (keep_mode) (void)::fchmod(fd, *keep_mode);
  char buffer[8192];
  for (;;) {
    zip_int64_t n = zip_fread(zf, buffer, sizeof buffer);
    if (n < 0) {
      std::string message = zip_file_strerror(zf);
      ::close(fd);
      return core::fail(message);
    }
    if (n == 0) break;
    // Counted before writing, so bytes beyond the declared total never reach the disk. With 10000
    // declared, reads of 8192 and 1808 pass and one byte more stops the extraction.
    done.written += static_cast<uint64_t>(n);
    if (done.written > done.declared) {
      ::close(fd);
      return core::fail(kMoreThanDeclared);
    }
    if (int err = core::write_all(fd, std::string_view(buffer, static_cast<size_t>(n))); err != 0) {
      ::close(fd);
      return os_error(err);
    }
  }
  // Some file systems report a failed write only at close, so the result counts. After EINTR the
  // descriptor is not closed again.
  if (::close(fd) != 0 && errno != EINTR) return os_error(errno);
  return {};
}

// The sizes that the archive's directory declares for its files (folders hold nothing).
core::Result<uint64_t> declared_total(zip_t* za) {
  uint64_t total = 0;
  zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0) return core::fail(archive_error(za));
    // An entry without a stated size adds nothing here, but its bytes still count towards
    // `written`.
    if ((st.valid & ZIP_STAT_SIZE) == 0) continue;
    // Stays at the maximum instead of wrapping, since a wrapped sum could look small enough to
    // pass the limits.
    if (st.size > UINT64_MAX - total) return uint64_t{UINT64_MAX};
    total += st.size;
  }
  return total;
}

}  // namespace

core::Result<std::string> zip_path(const std::vector<std::string>& paths, const std::string& dest) {
  // All sources are checked before the archive file is created, so a missing one leaves nothing
  // behind.
  for (const std::string& src : paths) {
    if (root_guard_refuses(src)) return core::fail(kRootRefused);
    struct stat st;
    if (::stat(src.c_str(), &st) != 0) return core::fail("源不存在: " + src);
  }
  std::optional<std::string> parent = parent_of(dest);
  if (!parent) return core::fail("目标路径无父目录");
  struct stat pst;
  if (::stat(parent->c_str(), &pst) != 0 || !S_ISDIR(pst.st_mode)) {
    return core::fail("目标目录不存在: " + *parent);
  }
  std::optional<std::string> name = file_name_of(dest);
  if (!name) return core::fail("目标不是文件路径");
  // Callers must use the returned path, which is this one and not necessarily `dest`.
  std::string archive = unique_destination(*parent, *name);

  int fd = core::create_exclusive_file(archive, 0666).release();
  if (fd < 0) return os_error(errno);
  // Zipping the folder that receives the archive must not pack the archive into itself.
  struct stat own;
  int stat_rc = ::fstat(fd, &own);
  // Saved at once, because the close that follows may change errno.
  int stat_err = errno;
  ::close(fd);
  if (stat_rc != 0) return os_error(stat_err);

  int code = 0;
  // The file already exists, empty, from the exclusive creation above; ZIP_TRUNCATE makes the
  // library ignore its content instead of parsing it as an archive.
  zip_t* za = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (za == nullptr) {
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    std::string message = zip_error_strerror(&e);
    zip_error_fini(&e);
    return core::fail(message);
  }
  ArchiveErrors errors;
  for (const std::string& src : paths) {
    core::Status added = add_source(za, src, own, errors);
    if (!added) {
      zip_discard(za);
      return core::fail(added.error());
    }
  }
  // Reached when there were no sources or when they were all left out, for example links.
  if (zip_get_num_entries(za, 0) == 0) {
    zip_discard(za);
    QUELT_TRY(write_empty_archive(archive));
    return path_text(archive);
  }
  // The file contents are read and compressed here, so a source that vanished or became unreadable
  // after the walk shows up at this point. A failed zip_close leaves `za` allocated, hence the
  // discard.
  if (zip_close(za) != 0) {
    std::string message = errors.os_error ? *errors.os_error : archive_error(za);
    zip_discard(za);
    return core::fail(message);
  }
  return path_text(archive);
}

namespace {

// Puts every entry down beside its place; the caller moves them in or takes them back.
core::Status extract_entries(zip_t* za, const std::string& destDir, Extraction& done) {
  zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    zip_file_t* zf = zip_fopen_index(za, index, 0);
    if (zf == nullptr) return core::fail(archive_error(za));
    // Closes the entry on each way out of this round, before the caller discards the archive it
    // belongs to.
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file(zf, zip_fclose);
    const char* raw = zip_get_name(za, index, ZIP_FL_ENC_GUESS);
    if (raw == nullptr) continue;
    std::string_view name = raw;
    std::optional<std::vector<std::string>> parts = enclosed_name(name);
    // A name that would leave the destination skips just that entry; the others are still
    // unpacked.
    if (!parts) continue;
    bool folder = !name.empty() && (name.back() == '/' || name.back() == '\\');
    if (folder) {
      // An Outside result needs no separate branch, as a folder entry has no content left to
      // write.
      core::Result<Made> made = make_folders(destDir, *parts, parts->size(), done);
      QUELT_RETURN_IF_ERROR(made);
      continue;
    }
    if (parts->empty()) continue;
    // The last part is the file itself, so only the ones before it become folders; archives need
    // not list their folders.
    core::Result<Made> made = make_folders(destDir, *parts, parts->size() - 1, done);
    QUELT_RETURN_IF_ERROR(made);
    if (*made == Made::Outside) continue;
    std::string out = destDir;
    for (const std::string& p : *parts) out = join_path(out, p);
    if (core::Status written = extract_file(zf, out, done); !written) return written;
  }
  return {};
}

}  // namespace

core::Result<std::string> unzip_archive(const std::string& path, const std::string& destDir,
                                        const UnzipLimits& limits) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return core::fail("zip 不存在: " + path);
  // Kept now because `st` is reused for the destination below.
  const auto archive_size = static_cast<uint64_t>(st.st_size);
  if (::stat(destDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return core::fail("目标目录不存在: " + destDir);
  }
  // Non-blocking, so the open can't hang if a FIFO has replaced the file since the stat.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  int code = 0;
  // On success the library owns `fd` and closes it with the archive; on failure it still belongs
  // to this function.
  zip_t* za = zip_fdopen(fd, 0, &code);
  if (za == nullptr) {
    ::close(fd);
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    std::string message = zip_error_strerror(&e);
    zip_error_fini(&e);
    return core::fail(message);
  }
  // The archive is only read, so discarding it is enough on success as well.
  std::unique_ptr<zip_t, void (*)(zip_t*)> guard(za, zip_discard);

  Extraction done;
  core::Result<uint64_t> declared = declared_total(za);
  QUELT_RETURN_IF_ERROR(declared);
  done.declared = *declared;
  QUELT_TRY(check_unpacked_size(done.declared, archive_size, destDir, limits));

  core::Status extracted = extract_entries(za, destDir, done);
  if (extracted) {
    // Targets are replaced only after every entry has unpacked without error. Renames follow
    // archive order, so if two entries share a target the later one remains.
    for (const Extraction::Pending& p : done.pending) {
      if (::rename(p.temp.c_str(), p.target.c_str()) != 0) {
        extracted = core::fail(p.target + ": " + core::os_error_text(errno));
        break;
      }
    }
  }
  if (!extracted) {
    // Files already moved in stay (their temp names are gone); everything else is taken back.
    std::vector<std::string> left = done.take_back();
    std::string message = extracted.error();
    if (!left.empty()) {
      message += ";未能清理:";
      for (const std::string& l : left) message += " " + l;
    }
    return core::fail(message);
  }
  return path_text(destDir);
}

}  // namespace quelt_lib::fsx
