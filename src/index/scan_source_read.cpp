/*
 * Reads a source file up to a size limit and returns its bytes and modification time, or the
 * reason it was not taken; the time comes from the stat data of that same read.
 */
#include <sys/stat.h>

#include <utility>

#include "core/regular_file.hpp"
#include "index/detail/scan_source_read.hpp"
#include "index/scan.hpp"

namespace quelt_lib::index {
namespace detail {

int64_t mtime_ms_of(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  // 12 s and 345678901 ns give 12345.
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

}  // namespace detail

using detail::mtime_ms_of;

SourceRead read_index_source(const std::string& path, uint64_t limit) {
  SourceRead out;
  core::BoundedRead read = core::read_regular_file(path, static_cast<size_t>(limit));
  if (read.check == core::FileCheck::TooLarge) {
    out.issue = kIssueTooLarge;
    return out;
  }
  if (read.check != core::FileCheck::Ok) {
    out.issue = kIssueReadFailed;
    return out;
  }
  out.issue = nullptr;
  out.bytes = std::move(read.bytes);
  out.mtimeMs = mtime_ms_of(read.st);
  return out;
}

}  // namespace quelt_lib::index
