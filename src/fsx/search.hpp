// Two bounded walks over a folder tree: the phone's file-name search and the project-wide file
// list of the desktop's file picker, which honours the project's ignore files.
#pragma once

#include <string>
#include <vector>

#include "core/result.hpp"
#include "fsx/entries.hpp"

namespace quelt_lib::fsx {

inline constexpr const char* kFolderMissing = "目录不存在: ";

inline constexpr size_t kSearchMaxResults = 100;
inline constexpr size_t kSearchMaxExamined = 99999;
// Entries are examined down to this many levels below the root; folders found at the last level
// are matched but not entered (so a file 11 levels down is not found).
inline constexpr int kSearchMaxDepth = 10;
inline constexpr size_t kListAllFilesMax = 50000;

// Files and folders below `root` whose lower-cased names contain the trimmed, lower-cased query;
// size and mtimeMs are 0. Build and dependency folders and links are skipped.
core::Result<std::vector<FsEntry>> search_file_names(const std::string& root, const std::string& query);

// Paths of the files below `projectPath` ("/"-separated, relative, byte-sorted, at most 50,000),
// hidden entries and ignored ones left out: .ignore files everywhere and, inside a git work tree,
// .gitignore files, the repository's info/exclude and the user's global excludes file. A .ignore
// rule outranks a .gitignore rule; a deeper file outranks a shallower one. Links are listed, not
// followed. Folders are read on `threads` threads (0: one per core, up to 8; 1: the plain
// depth-first walk); the list is the same for any count.
core::Result<std::vector<std::string>> list_all_files(const std::string& projectPath, int threads = 0);

}  // namespace quelt_lib::fsx
