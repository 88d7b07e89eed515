// Packing files and folders into a zip archive and unpacking one, for the phone's file manager.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace quelt_lib::fsx {

// Writes the sources into a new archive at `dest`, or at a free name beside it when taken.
// Folders recurse; links, special files and the archive itself are left out. Entries carry
// fixed 1980-01-01 times, 0755/0644 modes, folders stored and files deflated. Returns the
// archive's path.
core::Result<std::string> zip_path(const std::vector<std::string>& paths, const std::string& dest);

// How much an archive may unpack to. The sizes its directory declares are checked before anything
// is written, and the data actually written may never exceed them.
struct UnzipLimits {
  uint64_t max_total = uint64_t{2} << 30;  // bytes of all files together
  uint64_t max_ratio = 200;                // unpacked bytes per archive byte, overall...
  uint64_t ratio_from = uint64_t{8} << 20; // ...once the unpacked total is past this
  uint64_t keep_free = uint64_t{64} << 20; // room left on the destination's file system
};

// Extracts every entry that stays inside `destDir`, overwriting existing files; an entry that
// would leave it (absolute, "..", through a link already in `destDir`) is skipped. Files are
// unpacked beside their places first and moved in once every entry is through, so a failure
// (limits, a damaged entry, a full disk) leaves `destDir` as it was, less files it could not
// take back, which the message names. Returns `destDir`.
core::Result<std::string> unzip_archive(const std::string& path, const std::string& destDir,
                                        const UnzipLimits& limits = {});

}  // namespace quelt_lib::fsx
