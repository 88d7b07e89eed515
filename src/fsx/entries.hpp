// The small file operations that the file browser, the text editor and the phone share: list a
// folder, create, rename, write guarded by the modification time, read for display. They act on
// any path the user may touch; callers that need project membership check it themselves.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace quelt_lib::fsx {

using core::json::ordered_json;

struct FsEntry {
  std::string name;   // invalid UTF-8 replaced
  std::string path;   // the listed folder joined with the name
  bool isDir = false; // the entry itself; a link to a folder is not a folder here
  uint64_t size = 0;  // 0 for a folder
  uint64_t mtimeMs = 0;
};

struct FilePreview {
  std::string kind;  // "text", "markdown", "image", "binary", "toolarge"
  std::string content;
  std::string mime;
  uint64_t mtimeMs = 0;
  uint64_t size = 0;
};

inline constexpr uint64_t kImagePreviewLimit = 20971520;
inline constexpr uint64_t kTextPreviewLimit = 2097152;
inline constexpr size_t kBinaryProbeBytes = 8192;

// Folders first, then names lower-cased and compared as bytes; stable.
void sort_directory_order(std::vector<FsEntry>& entries);

core::Result<std::vector<FsEntry>> list_dir_entries(const std::string& path);
core::Status fs_create_entry(const std::string& path, bool isDir);
// Renames inside the parent folder; returns the new path.
core::Result<std::string> fs_rename_entry(const std::string& path, const std::string& newName);
// Replaces the file through core::atomic_replace_file (a link stays a link, the mode is kept, what
// is not a regular file is refused); fails with "conflict" when the file changed since
// `expectedMtimeMs` (0 skips the check). Returns the new mtimeMs.
core::Result<uint64_t> fs_write_text_checked(const std::string& path, const std::string& content,
                                             uint64_t expectedMtimeMs);
// Milliseconds since the epoch, links followed; 0 when unknown or before 1970.
uint64_t file_mtime_ms(const std::string& path);
// Reads a regular file for display within the preview limits.
core::Result<FilePreview> read_file_preview(const std::string& path);
// The same from a descriptor already open and checked, read from its offset; `path` names the
// file for its extension only.
core::Result<FilePreview> read_file_preview(int fd, const std::string& path);

// `path` relative to `base` when it lies below it (component by component), else `path`.
std::string relative_path(const std::string& base, const std::string& path);

// IPC forms, keys in declaration order; the phone's replies sort them (core::json::sorted_keys).
ordered_json to_json(const FsEntry& e);
ordered_json to_json(const std::vector<FsEntry>& entries);
ordered_json to_json(const FilePreview& p);

}  // namespace quelt_lib::fsx
