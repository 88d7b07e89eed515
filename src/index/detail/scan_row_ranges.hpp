// Copying a table's rows around the rowid ranges a scan deleted. Private to index.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "core/sqlite.hpp"

namespace quelt_lib::index::detail {

// Runs `copySql` (which copies the rows whose key lies BETWEEN ?1 AND ?2) over every key outside
// the `deleted` ranges.
core::Status copy_outside_ranges(core::sqlite::Db& db, const std::string& copySql,
                                 std::vector<std::pair<int64_t, int64_t>>& deleted);

}  // namespace quelt_lib::index::detail
