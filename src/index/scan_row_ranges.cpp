/*
 * Runs a copy statement once for each gap that a set of closed key ranges leaves in the 64-bit
 * integers.
 */
#include "index/detail/scan_row_ranges.hpp"

#include <algorithm>
#include <climits>

namespace quelt_lib::index::detail {

using core::sqlite::Db;
using core::sqlite::Stmt;

// Ranges (3,3) and (5,6) copy up to 2, then 4, then 7 upwards; overlaps and duplicates do no harm.
core::Status copy_outside_ranges(Db& db, const std::string& copySql, std::vector<std::pair<int64_t, int64_t>>& deleted) {
  std::sort(deleted.begin(), deleted.end());
  core::Result<Stmt> copy = db.prepare(copySql);
  QUELT_RETURN_IF_ERROR(copy);
  int64_t from = INT64_MIN;
  for (const auto& [first, last] : deleted) {
    if (first > from) {
      if (core::Status s = copy->bind(1, from).bind(2, first - 1).run(); !s) return s;
    }
    // last + 1 would overflow here.
    if (last == INT64_MAX) return {};
    from = std::max(from, last + 1);
  }
  return copy->bind(1, from).bind(2, INT64_MAX).run();
}

}  // namespace quelt_lib::index::detail
