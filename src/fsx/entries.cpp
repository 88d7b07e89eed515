/*
 * Lists folders, creates, renames and saves files, and prepares file contents for display, as
 * plain structs that the to_json overloads turn into JSON. Names and paths in a listing go through
 * path_text, so they can differ from the bytes on disk. Times are all converted by to_ms, so the
 * time given with a preview can come back as the expected time of fs_write_text_checked. Both
 * read_file_preview overloads end in preview_of and differ only in how they get the status and the
 * bytes.
 */
#include "fsx/entries.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include "core/exclusive_file.hpp"
#include "core/fs.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "fsx/paths.hpp"

namespace quelt_lib::fsx {

namespace fs = std::filesystem;

namespace {

// Cuts down to whole milliseconds: 1 s and 999999 ns give 1000. The early return keeps a negative
// time from wrapping to a huge unsigned value.
uint64_t to_ms(const struct timespec& t) {
  if (t.tv_sec < 0) return 0;
  return static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_nsec) / 1000000;
}

core::Error os_error(int errnum) { return core::fail(core::os_error_text(errnum)); }

// A dangling link passes as absent; the exclusive create and the no-replace rename that follow in
// the callers catch it.
bool exists_following_links(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Image types by ASCII-lower-cased extension.
const char* image_mime(const std::string& ext) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {"png", "image/png"},   {"jpg", "image/jpeg"},    {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},   {"webp", "image/webp"},   {"svg", "image/svg+xml"},
      {"bmp", "image/bmp"},   {"ico", "image/x-icon"},
  };
  for (const auto& [e, mime] : kTypes) {
    if (ext == e) return mime;
  }
  return nullptr;
}

// After the last "." of the file name; none for "..", dot files without another dot, a name
// ending in ".", or an extension that is not UTF-8.
std::string extension_of(const std::string& path) {
  std::optional<std::string> name = file_name_of(path);
  if (!name) return "";
  size_t dot = name->rfind('.');
  // ".bashrc" has its only dot at position 0 and gets no extension, while ".notes.MD" gets "md".
  if (dot == std::string::npos || dot == 0) return "";
  std::string ext = name->substr(dot + 1);
  if (ext.empty() || !core::text::is_valid_utf8(ext)) return "";
  return core::text::ascii_lower(ext);
}

// The parts are views and not copies, so `path` must outlive the result.
std::vector<std::string_view> components_of(const std::string& path, bool& absolute) {
  core::PathParts p = core::split_path(path);
  absolute = p.absolute;
  return p.parts;
}

}  // namespace

// Sorts indices instead of entries, so each name is lower-cased once and not at every comparison.
// The order is a permutation, which lets the final loop move each entry out exactly once.
void sort_directory_order(std::vector<FsEntry>& entries) {
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) keys.emplace_back(core::text::to_lower(entries[i].name), i);
  std::vector<size_t> order(entries.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    // When just one of the two is a folder, it comes first whatever the names; "README" and
    // "readme" have equal keys and keep their incoming order.
    if (entries[a].isDir != entries[b].isDir) return entries[a].isDir;
    return keys[a].first < keys[b].first;
  });
  std::vector<FsEntry> sorted;
  sorted.reserve(entries.size());
  for (size_t i : order) sorted.push_back(std::move(entries[i]));
  entries = std::move(sorted);
}

core::Result<std::vector<FsEntry>> list_dir_entries(const std::string& path) {
  // O_DIRECTORY makes the open fail on anything but a folder. The descriptor is kept for the
  // fstatat calls below.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    // fdopendir takes over the descriptor only when it succeeds, so it is closed here, and errno
    // is saved first because close may change it.
    int err = errno;
    ::close(fd);
    return os_error(err);
  }
  std::vector<FsEntry> out;
  while (struct dirent* d = ::readdir(dir)) {
    std::string_view raw = d->d_name;
    if (raw == "." || raw == "..") continue;
    FsEntry e;
    e.name = path_text(raw);
    e.path = path_text(join_path(path, raw));
    struct stat st;
    // Looks the entry up by its raw name, since e.name may have had bytes replaced, and relative
    // to the open folder, so a rename of that folder does not matter. An entry that vanished since
    // readdir stays listed with the default zeros.
    if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      e.isDir = S_ISDIR(st.st_mode);
      e.size = e.isDir ? 0 : static_cast<uint64_t>(st.st_size);
      e.mtimeMs = to_ms(st.st_mtim);
    }
    out.push_back(std::move(e));
  }
  ::closedir(dir);
  sort_directory_order(out);
  return out;
}

core::Status fs_create_entry(const std::string& path, bool isDir) {
  // create_directories treats an existing folder as success, so without this check a duplicate
  // folder would go unreported.
  if (exists_following_links(path)) return core::fail("同名文件或文件夹已存在");
  std::error_code ec;
  if (isDir) {
    fs::create_directories(path, ec);
    if (ec) return os_error(ec.value());
    return {};
  }
  std::optional<std::string> parent = parent_of(path);
  // Missing parents are created as well. A bare name has an empty parent and needs no folder made.
  if (parent && !parent->empty()) {
    fs::create_directories(*parent, ec);
    if (ec) return os_error(ec.value());
  }
  // O_EXCL: never empties a file that appeared since the check, nor creates one through a
  // dangling link.
  if (!core::create_exclusive_file(path, 0666).open()) return os_error(errno);
  return {};
}

core::Result<std::string> fs_rename_entry(const std::string& path, const std::string& newName) {
  if (root_guard_refuses(path)) return core::fail(kRootRefused);
  std::string_view trimmed = core::text::trim(newName);
  // A "/" would turn the rename into a move to another folder. The trimmed name is the one used,
  // so " b.txt " becomes "b.txt" and a name of blanks is refused.
  if (trimmed.empty() || newName.find_first_of("/:\\") != std::string::npos) {
    return core::fail("名称不合法");
  }
  std::optional<std::string> parent = parent_of(path);
  if (!parent) return core::fail(core::kNoParent);
  std::string target = join_path(*parent, trimmed);
  // Gives a clear message in the usual case; the rename below is what enforces the rule.
  if (exists_following_links(target)) return core::fail("目标名称已存在");
  // Something that appears at the target in the meantime is not replaced either.
  if (!rename_no_replace(path, target)) return errno == EEXIST ? core::fail("目标名称已存在") : os_error(errno);
  return path_text(target);
}

core::Result<uint64_t> fs_write_text_checked(const std::string& path, const std::string& content,
                                             uint64_t expectedMtimeMs) {
  if (expectedMtimeMs != 0) {
    uint64_t current = file_mtime_ms(path);
    // A current time of 0, as for a file deleted since it was opened, is not a conflict and the
    // save goes on. Any other difference is one, whether newer or older.
    if (current != 0 && current != expectedMtimeMs) return core::fail("conflict");
  }
  // Through a temp file: a full disk or a kill during the save must not cost the old bytes.
  QUELT_TRY(core::atomic_replace_file(path, content));
  // Read after the replacement, so the caller can pass it as the expected time of its next save.
  return file_mtime_ms(path);
}

uint64_t file_mtime_ms(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return to_ms(st.st_mtim);
}

namespace {

// The preview of a file whose status is `st`; `read` reads it up to the limit it is given.
core::Result<FilePreview> preview_of(const struct stat& st, const std::string& path,
                                     const std::function<core::Result<core::FileRead>(size_t)>& read) {
  // Size and time are filled in first, so a "toolarge" or "binary" preview carries them too, with
  // empty content.
  FilePreview p;
  p.size = static_cast<uint64_t>(st.st_size);
  p.mtimeMs = to_ms(st.st_mtim);
  std::string ext = extension_of(path);
  const char* mime = image_mime(ext);
  // The extension alone picks the limit, 20 MiB for images and 2 MiB for the rest: a 5 MiB .png is
  // shown, a 5 MiB .log is "toolarge".
  uint64_t limit = mime != nullptr ? kImagePreviewLimit : kTextPreviewLimit;
  if (p.size > limit) {
    p.kind = "toolarge";
    return p;
  }
  core::Result<core::FileRead> bytes_read = read(static_cast<size_t>(limit));
  QUELT_RETURN_IF_ERROR(bytes_read);
  // st_size was taken before the read and may be out of date, so the reader's own flag has the
  // last word.
  if (bytes_read->truncated) {
    p.kind = "toolarge";
    return p;
  }
  const std::string& bytes = bytes_read->bytes;
  if (mime != nullptr) {
    p.kind = "image";
    // Image bytes are not valid text, so they travel through JSON as base64.
    p.content = core::base64_encode(bytes);
    p.mime = mime;
    return p;
  }
  size_t probe = std::min(bytes.size(), kBinaryProbeBytes);
  // A zero byte in the first 8192 bytes marks the file as binary; a later one goes unnoticed. An
  // empty file has a probe of 0 and becomes empty text.
  if (std::memchr(bytes.data(), 0, probe) != nullptr) {
    p.kind = "binary";
    return p;
  }
  p.kind = (ext == "md" || ext == "markdown") ? "markdown" : "text";
  p.content = core::text::from_utf8_lossy(bytes);
  return p;
}

}  // namespace

core::Result<FilePreview> read_file_preview(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return os_error(errno);
  // Only regular files, and never more than the limit: a FIFO or a file that grew since the
  // status must not stall or swell the preview.
  return preview_of(st, path, [&](size_t limit) { return core::read_file_limited(path, limit); });
}

// Status and bytes come from the same open file, even if another file has taken over the path
// since.
core::Result<FilePreview> read_file_preview(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return os_error(errno);
  return preview_of(st, path, [&](size_t limit) { return core::read_fd_limited(fd, limit); });
}

// Whole components are compared, so /a/bc is not below /a/b. With base /a/b, /a/b/c/d gives "c/d"
// and /a/b itself gives an empty string; a path elsewhere, or an absolute one mixed with a
// relative one, comes back unchanged.
std::string relative_path(const std::string& base, const std::string& path) {
  bool base_abs = false;
  bool path_abs = false;
  std::vector<std::string_view> b = components_of(base, base_abs);
  std::vector<std::string_view> p = components_of(path, path_abs);
  if (base_abs != path_abs || b.size() > p.size()) return path;
  for (size_t i = 0; i < b.size(); ++i) {
    if (b[i] != p[i]) return path;
  }
  std::string rest;
  for (size_t i = b.size(); i < p.size(); ++i) {
    if (!rest.empty()) rest += '/';
    rest += p[i];
  }
  return path_text(rest);
}

ordered_json to_json(const FsEntry& e) {
  ordered_json j = ordered_json::object();
  j["name"] = e.name;
  j["path"] = e.path;
  j["isDir"] = e.isDir;
  j["size"] = e.size;
  j["mtimeMs"] = e.mtimeMs;
  return j;
}

ordered_json to_json(const std::vector<FsEntry>& entries) {
  // The lambda picks the single-entry overload, as the bare name to_json would be ambiguous.
  return core::json::array_of(entries, [](const FsEntry& e) { return to_json(e); });
}

ordered_json to_json(const FilePreview& p) {
  ordered_json j = ordered_json::object();
  j["kind"] = p.kind;
  j["content"] = p.content;
  j["mime"] = p.mime;
  j["mtimeMs"] = p.mtimeMs;
  j["size"] = p.size;
  return j;
}

}  // namespace quelt_lib::fsx
