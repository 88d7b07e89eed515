// Reading in parts at once. Private to vault.
//
// A search over a large vault reads rowid ranges at once, on read connections of its own besides
// the caller's. Every commit that writes the full-text table rewrites its structure record, so a
// part that reads the caller's record sees the caller's rows; a part that sees another one (a
// pass committed in between) makes the read fail, and the caller falls back.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/sqlite.hpp"
#include "core/thread.hpp"
#include "vault/vault_state.hpp"

namespace quelt_lib::vault::detail {

using core::sqlite::ColumnType;
using core::sqlite::Db;
using core::sqlite::Step;

// Two subqueries: each is one b-tree seek, where min and max together scan the table.
inline constexpr const char* kRowRange =
    "SELECT (SELECT min(id) FROM vault_fts_content), (SELECT max(id) FROM vault_fts_content)";
// A first small range is read alone; when the whole read would take less than this at that pace,
// the caller reads the rest too, since starting threads would cost more than they save.
inline constexpr int64_t kProbeShare = 16;
inline constexpr int64_t kMaxParts = 6;

// The full-text table's structure record: the same for every reader of one commit.
std::optional<std::string> index_stamp(Db& db);

using RowRuns = std::vector<std::pair<int64_t, int64_t>>;

// `part(db, first, last)` over all the vault's rowids (or those from the first to the last of
// `runs`), the answers in rowid order; nothing when a part fails. Without `vault` (the writer's
// own connection) the caller reads everything.
template <class T>
std::optional<std::vector<T>> read_in_parts(VaultConnection* vault, Db& db,
                                            const std::function<std::optional<T>(Db&, int64_t, int64_t)>& part,
                                            const RowRuns* runs = nullptr) {
  int64_t first = 0;
  int64_t last = 0;
  if (runs != nullptr && !runs->empty()) {
    first = runs->front().first;
    last = runs->back().second;
  } else {
    auto range = db.prepare(kRowRange);
    if (!range) return std::nullopt;
    auto step = range->step();
    if (!step || *step != Step::Row) return std::nullopt;
    if (range->column_type(0) == ColumnType::Integer && range->column_type(1) == ColumnType::Integer) {
      first = range->column_int(0);
      last = std::max(first, range->column_int(1));
    }
  }
  const SearchParts tuning = vault != nullptr ? vault->searchParts : SearchParts{};
  const int64_t min_rows = std::max<int64_t>(1, tuning.minRowsPerPart);
  std::vector<std::optional<T>> answers;
  const int64_t rows = last - first + 1;
  const int64_t probe_last = rows / kProbeShare >= min_rows ? first + rows / kProbeShare - 1 : last;
  const auto began = std::chrono::steady_clock::now();
  answers.push_back(part(db, first, probe_last));
  if (!answers.back()) return std::nullopt;
  if (probe_last < last) {
    const auto alone = (std::chrono::steady_clock::now() - began) * kProbeShare;
    std::optional<std::string> stamp;
    if (vault != nullptr && alone >= tuning.aloneEnough) stamp = index_stamp(db);
    const int64_t rest = last - probe_last;
    const int64_t parts = stamp ? std::clamp<int64_t>(rest / min_rows, 1, kMaxParts) : 1;
    const int64_t span = (rest + parts - 1) / parts;
    const auto bounds = [&](int64_t i) {
      return std::pair{probe_last + 1 + i * span, std::min(last, probe_last + (i + 1) * span)};
    };
    std::vector<std::optional<T>> more(static_cast<size_t>(parts));
    std::vector<std::thread> threads;
    for (int64_t i = 1; i < parts; ++i) {
      auto thread = core::spawn_named("quelt-vault-search", [&, i] {
        std::optional<VaultReader> reader = VaultReader::lend(*vault);
        if (!reader) return;
        auto snapshot = core::sqlite::Transaction::begin(reader->db(), core::sqlite::Transaction::Mode::Deferred);
        if (!snapshot || index_stamp(reader->db()) != stamp) return;
        const auto [from, to] = bounds(i);
        more[static_cast<size_t>(i)] = part(reader->db(), from, to);
        (void)snapshot->commit();
      });
      if (!thread) break;  // the part it would have read is missing: the read fails
      threads.push_back(std::move(*thread));
    }
    const auto [from, to] = bounds(0);
    more[0] = part(db, from, to);
    for (std::thread& t : threads) t.join();
    for (std::optional<T>& answer : more) answers.push_back(std::move(answer));
  }
  std::vector<T> out;
  for (std::optional<T>& answer : answers) {
    if (!answer) return std::nullopt;
    out.push_back(std::move(*answer));
  }
  return out;
}

}  // namespace quelt_lib::vault::detail
