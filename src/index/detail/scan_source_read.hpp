// The modification time the scan stores for a file. Private to index.
#pragma once

#include <sys/stat.h>

#include <cstdint>

namespace quelt_lib::index::detail {

// Milliseconds since the epoch; 0 before it.
int64_t mtime_ms_of(const struct stat& st);

}  // namespace quelt_lib::index::detail
