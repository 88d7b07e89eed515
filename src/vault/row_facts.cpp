#include "vault/detail/row_facts.hpp"

#include <atomic>
#include <climits>
#include <mutex>

#include "vault/fts_postings.hpp"

namespace quelt_lib::vault::detail {

using core::sqlite::ColumnType;
using core::sqlite::Db;
using core::sqlite::Step;

namespace {

// A row's token count in each column from its size record: one varint per column, nothing after.
std::optional<ColumnTokens> column_tokens(std::string_view record) {
  size_t at = 0;
  ColumnTokens out{};
  for (int64_t& column : out) {
    const std::optional<uint64_t> v = read_fts_varint(record, at);
    if (!v) return std::nullopt;
    column = static_cast<int64_t>(static_cast<int32_t>(*v));
  }
  if (at != record.size()) return std::nullopt;
  return out;
}

}  // namespace

std::optional<int64_t> row_tokens(std::string_view record) {
  const std::optional<ColumnTokens> columns = column_tokens(record);
  if (!columns) return std::nullopt;
  int64_t total = 0;
  for (int64_t c : *columns) total += c;
  return total;
}

namespace {

// ---- Row facts held in memory ---------------------------------------------------------------------
//
// bm25() reads each match's size record, and the project filter each match's project: both are
// kept per rowid in memory, read once from the size table and the project index and extended by
// the rows added since. Rows are only added at the end, so facts stay true for the rows they
// cover until a row is deleted; the table's averages record (its row count and column totals)
// must then equal the facts' own sums, and the newest covered rows must still have the sizes
// noted, or the facts are read again. Rowids of deleted rows at the end come back for new rows;
// that keeps the newest rows' sizes from matching, with the counts.

constexpr const char* kAverages = "SELECT block FROM vault_fts_data WHERE id = 1";
constexpr const char* kSizesAfter = "SELECT id, sz FROM vault_fts_docsize WHERE id > ?1 ORDER BY id";
constexpr const char* kSizesBetween = "SELECT id, sz FROM vault_fts_docsize WHERE id BETWEEN ?1 AND ?2 ORDER BY id";
constexpr const char* kProjectsAll =
    "SELECT id, c0 FROM vault_fts_content INDEXED BY vault_rows_by_project_time WHERE c0 IS NOT NULL";
constexpr const char* kProjectsAfter = "SELECT id, c0 FROM vault_fts_content WHERE id > ?1";
constexpr int64_t kCheckedNewest = 64;

std::optional<Averages> read_averages(Db& db) {
  auto stmt = db.prepare(kAverages);
  if (!stmt) return std::nullopt;
  auto step = stmt->step();
  if (!step) return std::nullopt;
  if (*step == Step::Done) return Averages{};  // nothing written yet
  if (stmt->column_type(0) != ColumnType::Blob) return std::nullopt;
  const std::string record = stmt->column_blob(0);
  size_t at = 0;
  Averages out;
  const std::optional<uint64_t> rows = read_fts_varint(record, at);
  if (!rows) return std::nullopt;
  out.rows = static_cast<int64_t>(*rows);
  for (int64_t& column : out.columns) {
    const std::optional<uint64_t> v = read_fts_varint(record, at);
    if (!v) return std::nullopt;
    column = static_cast<int64_t>(*v);
  }
  return out;
}

// Adds the size records after `after` (all of them: 0); false on anything unexpected.
bool add_sizes(Db& db, RowFacts& facts, int64_t after) {
  auto stmt = db.prepare(kSizesAfter);
  if (!stmt) return false;
  stmt->bind(1, after);
  for (;;) {
    auto step = stmt->step();
    if (!step) return false;
    if (*step == Step::Done) return true;
    const int64_t id = stmt->column_int(0);
    if (stmt->column_type(1) != ColumnType::Blob || (!facts.tokens.empty() && id <= facts.last())) return false;
    const std::optional<ColumnTokens> columns = column_tokens(stmt->column_blob(1));
    if (!columns) return false;
    int64_t total = 0;
    for (size_t c = 0; c < columns->size(); ++c) {
      total += (*columns)[c];
      facts.sums.columns[c] += (*columns)[c];
    }
    if (total < 0 || total > INT32_MAX) return false;
    facts.cover(id);
    facts.tokens[static_cast<size_t>(id - facts.first)] = static_cast<int32_t>(total);
    ++facts.sums.rows;
  }
}

// The projects of the rows a statement lists as (id, c0); rows without a size record are left.
bool add_projects(core::sqlite::Stmt& stmt, RowFacts& facts) {
  for (;;) {
    auto step = stmt.step();
    if (!step) return false;
    if (*step == Step::Done) return true;
    if (stmt.column_type(1) != ColumnType::Text) continue;
    const int64_t id = stmt.column_int(0);
    if (facts.tokens_of(id) < 0) continue;
    const std::string name = stmt.column_text(1);
    int32_t index = facts.project_index(name);
    if (index < 0) {
      index = static_cast<int32_t>(facts.projects.size());
      facts.projects.push_back(name);
      facts.project_rows.push_back(0);
    }
    int32_t& of = facts.project[static_cast<size_t>(id - facts.first)];
    if (of >= 0) --facts.project_rows[static_cast<size_t>(of)];
    of = index;
    ++facts.project_rows[static_cast<size_t>(index)];
  }
}

bool newest_sizes_unchanged(Db& db, const RowFacts& facts) {
  if (facts.tokens.empty()) return true;
  auto stmt = db.prepare(kSizesBetween);
  if (!stmt) return false;
  const int64_t from = std::max(facts.first, facts.last() - kCheckedNewest + 1);
  stmt->bind(1, from).bind(2, facts.last());
  int64_t expected = from;
  for (;;) {
    auto step = stmt->step();
    if (!step) return false;
    if (*step == Step::Done) break;
    const int64_t id = stmt->column_int(0);
    for (; expected < id; ++expected) {
      if (facts.tokens_of(expected) >= 0) return false;  // deleted since
    }
    if (stmt->column_type(1) != ColumnType::Blob) return false;
    const std::optional<int64_t> tokens = row_tokens(stmt->column_blob(1));
    if (!tokens || *tokens != facts.tokens_of(id)) return false;
    expected = id + 1;
  }
  for (; expected <= facts.last(); ++expected) {
    if (facts.tokens_of(expected) >= 0) return false;
  }
  return true;
}

void note_projects_complete(RowFacts& facts) {
  facts.projects_complete = true;
  for (size_t i = 0; i < facts.tokens.size(); ++i) {
    if (facts.tokens[i] >= 0 && facts.project[i] < 0) facts.projects_complete = false;
  }
}

std::shared_ptr<const RowFacts> read_row_facts(Db& db) {
  static std::atomic<uint64_t> reads{0};
  auto facts = std::make_shared<RowFacts>();
  facts->lineage = ++reads;
  if (!add_sizes(db, *facts, 0)) return nullptr;
  if (auto stmt = db.prepare(kProjectsAll)) {
    if (!add_projects(*stmt, *facts)) return nullptr;
  }
  note_projects_complete(*facts);
  return facts;
}

}  // namespace

std::shared_ptr<const RowFacts> row_facts(VaultConnection& vault, Db& db) {
  const std::optional<Averages> now = read_averages(db);
  if (!now) return nullptr;
  std::shared_ptr<const RowFacts> kept;
  {
    std::lock_guard lock(vault.rowFactsMu);
    kept = std::static_pointer_cast<const RowFacts>(vault.rowFacts);
  }
  std::shared_ptr<const RowFacts> facts;
  if (kept && newest_sizes_unchanged(db, *kept)) {
    if (kept->sums == *now) return kept;
    auto grown = std::make_shared<RowFacts>(*kept);
    const int64_t after = grown->tokens.empty() ? 0 : grown->last();
    if (add_sizes(db, *grown, after) && grown->sums == *now) {
      auto stmt = db.prepare(kProjectsAfter);
      if (stmt) {
        stmt->bind(1, after);
        if (add_projects(*stmt, *grown)) {
          note_projects_complete(*grown);
          facts = grown;
        }
      }
    }
  }
  if (!facts) facts = read_row_facts(db);
  if (!facts || !(facts->sums == *now)) return nullptr;
  std::lock_guard lock(vault.rowFactsMu);
  const auto current = std::static_pointer_cast<const RowFacts>(vault.rowFacts);
  if (!current || current->last() <= facts->last()) vault.rowFacts = facts;
  return facts;
}

std::optional<RowRuns> project_runs(const RowFacts& facts, const std::string& project) {
  constexpr size_t kMaxRuns = 512;
  const int32_t wanted = facts.project_index(project);
  RowRuns runs;
  for (size_t i = 0; i < facts.project.size(); ++i) {
    if (facts.tokens[i] >= 0 && facts.project[i] < 0) return std::nullopt;  // a row whose project is not known
    if (facts.tokens[i] < 0 || facts.project[i] != wanted) continue;
    const int64_t id = facts.first + static_cast<int64_t>(i);
    if (!runs.empty() && runs.back().second == id - 1) {
      runs.back().second = id;
    } else {
      if (runs.size() == kMaxRuns) return std::nullopt;
      runs.push_back({id, id});
    }
  }
  return runs;
}

}  // namespace quelt_lib::vault::detail
