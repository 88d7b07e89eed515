// Packing files and folders into a zip archive and unpacking one, for the phone's file manager.
#pragma once

#include <string>
#include <vector>

#include "core/result.hpp"

namespace quelt_lib::fsx {

// Writes the sources into a new archive at `dest`, or at a free name beside it when taken.
// Folders recurse; links, special files and the archive itself are left out. Entries carry
// fixed 1980-01-01 times, 0755/0644 modes, folders stored and files deflated. Returns the
// archive's path.
core::Result<std::string> zip_path(const std::vector<std::string>& paths, const std::string& dest);

// Extracts every entry that stays inside `destDir`, overwriting existing files; an entry that
// would leave it (absolute, "..", through a link already in `destDir`) is skipped. Returns
// `destDir`.
core::Result<std::string> unzip_archive(const std::string& path, const std::string& destDir);

}  // namespace quelt_lib::fsx
