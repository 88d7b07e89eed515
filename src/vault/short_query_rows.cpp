#include "vault/detail/short_query_rows.hpp"

#include <algorithm>
#include <memory>

#include "vault/detail/row_facts.hpp"
#include "vault/detail/search_in_parts.hpp"

namespace quelt_lib::vault::detail {

using core::sqlite::ColumnType;
using core::sqlite::Db;
using core::sqlite::Step;

namespace {

// ---- Short queries: newest first along the time index -------------------------------------------

constexpr const char* kNewestWalk =
    "SELECT id, c2, c4 LIKE ?1 ESCAPE '\\' FROM vault_fts_content INDEXED BY vault_rows_by_time "
    "ORDER BY c2 DESC, id LIMIT ?2";
constexpr const char* kNewestWalkInProject =
    "SELECT id, c2, c4 LIKE ?1 ESCAPE '\\' FROM vault_fts_content INDEXED BY vault_rows_by_project_time "
    "WHERE c0 = ?3 ORDER BY c2 DESC, id LIMIT ?2";
// What the walk did not reach, read in storage order: cheaper than the index when matches are rare.
constexpr const char* kNewestRest =
    "SELECT id, c2 FROM vault_fts_content NOT INDEXED "
    "WHERE id BETWEEN ?5 AND ?6 AND c4 LIKE ?1 ESCAPE '\\' AND (?2 IS NULL OR c0 = ?2) "
    "AND (c2 < ?3 OR (c2 = ?3 AND id > ?4) OR c2 IS NULL)";
// Rows walked along the index before the rest is scanned. A row reached through the index costs
// about twice one read in storage order, so a query that few rows match would pay more for a
// whole walk than for the scan; this many rows cost a small part of a scan of a large vault.
constexpr int64_t kNewestWalkRows = 16384;
constexpr int64_t kNewestWalkCheck = 2048;

}  // namespace

bool newer_row(const LaterRow& a, const LaterRow& b) {
  if (a.ts != b.ts) return a.ts.has_value() && (!b.ts || *a.ts > *b.ts);
  return a.id < b.id;
}

std::optional<std::vector<int64_t>> newest_substring_rows(VaultConnection* vault, Db& db, std::string_view q,
                                                          const std::string& pattern,
                                                          const std::optional<std::string>& project, int64_t limit) {
  std::vector<int64_t> rows;
  int64_t walked = 0;
  bool walked_all = false;
  int64_t last_ts = 0;
  int64_t last_id = 0;
  {
    auto walk = db.prepare(project ? kNewestWalkInProject : kNewestWalk);
    if (!walk) return std::nullopt;
    walk->bind(1, pattern).bind(2, kNewestWalkRows);
    if (project) walk->bind(3, *project);
    while (static_cast<int64_t>(rows.size()) < limit) {
      auto step = walk->step();
      if (!step) return std::nullopt;
      if (*step == Step::Done) {
        walked_all = walked < kNewestWalkRows;
        break;
      }
      if (walk->column_type(1) != ColumnType::Integer) return std::nullopt;
      ++walked;
      last_id = walk->column_int(0);
      last_ts = walk->column_int(1);
      if (walk->column_type(2) == ColumnType::Integer && walk->column_int(2) != 0) rows.push_back(last_id);
      // At this pace the walk would not fill the limit: the scan below reaches the rest sooner.
      if (walked == kNewestWalkCheck && static_cast<int64_t>(rows.size()) * kNewestWalkRows < limit * walked) break;
    }
  }
  if (static_cast<int64_t>(rows.size()) == limit || walked_all) return rows;
  // Few rows match: the whole answer from the index, else the rest is scanned.
  if (vault != nullptr) {
    if (std::optional<std::vector<int64_t>> rare = rare_substring_rows(*vault, db, q, pattern, project, limit)) {
      return rare;
    }
  }

  // In storage order, in parts at once, then newest first.
  using Later = LaterRow;
  // Within one project only the runs of its rows are read, where there are few.
  const std::shared_ptr<const RowFacts> facts = project && vault != nullptr ? row_facts(*vault, db) : nullptr;
  const std::optional<RowRuns> runs = facts ? project_runs(*facts, *project) : std::nullopt;
  const auto rest_in = [&](Db& part, int64_t first, int64_t last) -> std::optional<std::vector<Later>> {
    auto rest = part.prepare(kNewestRest);
    if (!rest) return std::nullopt;
    rest->bind(1, pattern);
    if (project) {
      rest->bind(2, *project);
    } else {
      rest->bind_null(2);
    }
    rest->bind(3, last_ts).bind(4, last_id);
    std::vector<Later> found;
    const RowRuns whole{{first, last}};
    for (const auto& [from, to] : runs ? *runs : whole) {
      if (to < first || from > last) continue;
      (void)rest->reset();
      rest->bind(5, std::max(first, from)).bind(6, std::min(last, to));
      for (;;) {
        auto step = rest->step();
        if (!step) return std::nullopt;
        if (*step == Step::Done) break;
        const ColumnType type = rest->column_type(1);
        if (type != ColumnType::Integer && type != ColumnType::Null) return std::nullopt;
        found.push_back({rest->column_int(0), type == ColumnType::Null ? std::nullopt : std::optional(rest->column_int(1))});
      }
    }
    return found;
  };
  const std::optional<std::vector<std::vector<Later>>> parts =
      read_in_parts<std::vector<Later>>(vault, db, rest_in, runs ? &*runs : nullptr);
  if (!parts) return std::nullopt;
  std::vector<Later> later;
  for (const std::vector<Later>& part : *parts) later.insert(later.end(), part.begin(), part.end());
  const size_t wanted = std::min(later.size(), static_cast<size_t>(limit) - rows.size());
  std::partial_sort(later.begin(), later.begin() + static_cast<std::ptrdiff_t>(wanted), later.end(), newer_row);
  for (size_t i = 0; i < wanted; ++i) rows.push_back(later[i].id);
  return rows;
}

}  // namespace quelt_lib::vault::detail
