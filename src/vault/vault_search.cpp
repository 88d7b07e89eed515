#include "vault/vault_search.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core/text.hpp"
#include "core/thread.hpp"
#include "sessions/agy_data.hpp"
#include "vault/fts_postings.hpp"

namespace quelt_lib::vault {

namespace text = core::text;
using core::json::ordered_json;
using core::sqlite::ColumnType;
using core::sqlite::Db;
using core::sqlite::Step;

namespace {

// Private-use code points mark the matches inside snippet(), so that escaping the text afterwards
// cannot touch the marks and no text of the transcript can pose as markup.
constexpr std::string_view kMarkOpen = "\xEE\x80\x80";   // U+E000
constexpr std::string_view kMarkClose = "\xEE\x80\x81";  // U+E001

// The columns of a hit, in the order hit_of reads them; the snippet is column 4.
#define VAULT_PHRASE_HIT_COLUMNS                                                             \
  "SELECT f.project, f.session_id, f.ts_ms, f.role, "                                      \
  "snippet(vault_fts, 4, char(57344), char(57345), '…', 28) AS snip, s.title, s.mtime_ms "
#define VAULT_SUBSTRING_HIT_COLUMNS                                                          \
  "SELECT f.project, f.session_id, f.ts_ms, f.role, "                                      \
  "substr(f.text, max(1, instr(f.text, ?4) - 40), 120) AS snip, s.title, s.mtime_ms "
#define VAULT_HIT_FROM \
  "FROM vault_fts f LEFT JOIN vault_sessions s ON s.project = f.project AND s.session_id = f.session_id "

// The match is restricted to the text column: the other columns (project path, id, time, role)
// would otherwise match queries such as "user" or a part of the project's path on every row.
constexpr const char* kPhraseQuery =
    VAULT_PHRASE_HIT_COLUMNS ", bm25(vault_fts) AS rank " VAULT_HIT_FROM
    "WHERE vault_fts MATCH ?1 "
    "AND (?2 IS NULL OR f.project = ?2) "
    "ORDER BY rank "
    "LIMIT ?3";

constexpr const char* kSubstringQuery =
    VAULT_SUBSTRING_HIT_COLUMNS ", f.rowid AS rank " VAULT_HIT_FROM
    "WHERE f.text LIKE ?5 ESCAPE '\\' "
    "AND (?2 IS NULL OR f.project = ?2) "
    "ORDER BY f.ts_ms DESC "
    "LIMIT ?3";

// Both statements above sort every match before the limit applies; with a common query that is
// most of the vault. The search below picks the same rows in the same order (SQLite's sort breaks
// ties by scan order, which is rowid order for both) and reads hits for those rows only. It reads
// the full-text table's own row store where that is cheaper: vault_fts_content holds the rows (id
// the rowid, c0 to c4 the columns in the order of kVaultFtsSpec) and vault_fts_docsize their
// token counts.
constexpr const char* kPhraseHit = VAULT_PHRASE_HIT_COLUMNS VAULT_HIT_FROM "WHERE vault_fts MATCH ?1 AND f.rowid = ?2";
constexpr const char* kSubstringHit = VAULT_SUBSTRING_HIT_COLUMNS VAULT_HIT_FROM "WHERE f.rowid = ?1";

// Snippets need a phrase query, and each phrase query on the vault seeks every trigram of the
// phrase in every index segment. The chosen rows' snippets are cut by one query instead: over the
// rowid range of those rows when reading the matches was cheap, else on a copy of those rows in a
// small table of the same spec (a snippet depends on nothing but its row and the phrase).
constexpr const char* kPhraseHitsInRange =
    VAULT_PHRASE_HIT_COLUMNS ", f.rowid " VAULT_HIT_FROM
    "WHERE vault_fts MATCH ?1 AND f.rowid BETWEEN ?2 AND ?3 AND +f.rowid IN (SELECT value FROM json_each(?4))";
constexpr const char* kSnippetCopy =
    "INSERT INTO temp.vault_snippet_rows (rowid, project, session_id, ts_ms, role, text) "
    "SELECT rowid, project, session_id, ts_ms, role, text FROM main.vault_fts WHERE rowid = ?1";
constexpr const char* kSnippetHits =
    "SELECT f.project, f.session_id, f.ts_ms, f.role, "
    "snippet(vault_snippet_rows, 4, char(57344), char(57345), '…', 28) AS snip, s.title, s.mtime_ms, f.rowid "
    "FROM temp.vault_snippet_rows f "
    "LEFT JOIN main.vault_sessions s ON s.project = f.project AND s.session_id = f.session_id "
    "WHERE vault_snippet_rows MATCH ?1";
// Copying costs about this much a row; reading the matches again costs a few microseconds a match,
// or what reading them took the first time. The cheaper way is taken.
constexpr auto kSnippetCopyCost = std::chrono::microseconds(250);
constexpr size_t kRangeMatchesPerRow = 64;
constexpr size_t kSoughtPhraseChars = 4;

#undef VAULT_PHRASE_HIT_COLUMNS
#undef VAULT_SUBSTRING_HIT_COLUMNS
#undef VAULT_HIT_FROM

// ---- Phrase queries: the best BM25 scores without scoring through SQL --------------------------
//
// For one phrase, bm25() depends on a row only through the phrase's hits in it and the row's
// token count; every other term is the same for all rows, so rows with the same two numbers tie
// and go in rowid order. Both numbers are read here in one pass over the matches, the token counts
// in rowid order instead of one lookup per match as bm25() does.

constexpr const char* kMatchStatFunction = "vault_match_stat";
// vault_match_stat(vault_fts, 0): the phrase's hits in the row; 1: the table's row count; 2: its
// token count over all columns. NULL when the query is not a single phrase.
constexpr const char* kPhraseMatches =
    "SELECT rowid, vault_match_stat(vault_fts, 0) FROM vault_fts WHERE vault_fts MATCH ?1 AND rowid BETWEEN ?2 AND ?3";
constexpr const char* kPhraseTotals =
    "SELECT vault_match_stat(vault_fts, 1), vault_match_stat(vault_fts, 2) FROM vault_fts WHERE vault_fts MATCH ?1 "
    "LIMIT 1";
constexpr const char* kRowSizes = "SELECT id, sz FROM vault_fts_docsize WHERE id >= ?1";
constexpr const char* kProjectRows = "SELECT id FROM vault_fts_content WHERE c0 = ?1";
constexpr const char* kRowProject = "SELECT c0 FROM vault_fts_content WHERE id = ?1";
constexpr size_t kProjectLookups = 4096;

constexpr int kVaultColumns = 5;
constexpr int kTextColumn = 4;  // in kVaultFtsSpec
// A project holding less than this share of the rows reads its runs rather than the index pages.
constexpr int64_t kWalkedShare = 16;
// bm25()'s constants.
constexpr double kBm25K1 = 1.2;
constexpr double kBm25B = 0.75;
// bm25() multiplies the weight by the phrase's IDF and rounds: two rows with different numbers
// whose weights are this close may tie there, or swap. The statement then decides.
constexpr double kNearTie = 1e-9;
// A size record further ahead than this is sought rather than stepped to.
constexpr int64_t kSeekGap = 16;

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

std::string marked_snippet(std::string_view snip) {
  std::string out = escape_html(snip);
  out = core::text::replace_all(out, kMarkOpen, "<b>");
  return core::text::replace_all(out, kMarkClose, "</b>");
}

std::string phrase_of(std::string_view query) {
  return "text : \"" + core::text::replace_all(query, "\"", "\"\"") + "\"";
}

std::string like_pattern(std::string_view query) {
  std::string escaped = core::text::replace_all(query, "\\", "\\\\");
  escaped = core::text::replace_all(escaped, "%", "\\%");
  escaped = core::text::replace_all(escaped, "_", "\\_");
  return "%" + escaped + "%";
}

std::optional<VaultHit> hit_of(const core::sqlite::Stmt& row, bool marked) {
  const auto is = [&](int i, ColumnType t) { return row.column_type(i) == t; };
  if (!is(0, ColumnType::Text) || !is(1, ColumnType::Text) || !is(2, ColumnType::Integer) ||
      !is(3, ColumnType::Text) || !is(4, ColumnType::Text) || !(is(5, ColumnType::Text) || is(5, ColumnType::Null)) ||
      !(is(6, ColumnType::Integer) || is(6, ColumnType::Null))) {
    return std::nullopt;
  }
  VaultHit hit;
  hit.projectPath = row.column_text(0);
  hit.sessionId = row.column_text(1);
  hit.tsMs = row.column_int(2);
  hit.role = row.column_text(3);
  hit.snippet = marked ? marked_snippet(row.column_text(4)) : escape_html(row.column_text(4));
  hit.title = is(5, ColumnType::Null) ? std::string(kUnknownSessionTitle) : row.column_text(5);
  hit.mtime = is(6, ColumnType::Null) ? 0 : row.column_int(6);
  hit.resumable = is_agy_cli_path(hit.sessionId);
  return hit;
}

int64_t count_rows(core::sqlite::Db& db, const char* sql) {
  auto stmt = db.prepare(sql);
  if (!stmt) return 0;
  auto step = stmt->step();
  if (!step || *step != Step::Row) return 0;
  return stmt->column_int(0);
}

// ---- Reading in parts at once -------------------------------------------------------------------
//
// A search over a large vault reads rowid ranges at once, on read connections of its own besides
// the caller's. Every commit that writes the full-text table rewrites its structure record, so a
// part that reads the caller's record sees the caller's rows; a part that sees another one (a
// pass committed in between) makes the read fail, and the caller falls back.

constexpr const char* kIndexStamp = "SELECT block FROM vault_fts_data WHERE id = 10";
// Two subqueries: each is one b-tree seek, where min and max together scan the table.
constexpr const char* kRowRange =
    "SELECT (SELECT min(id) FROM vault_fts_content), (SELECT max(id) FROM vault_fts_content)";
// A first small range is read alone; when the whole read would take less than this at that pace,
// the caller reads the rest too, since starting threads would cost more than they save.
constexpr int64_t kProbeShare = 16;
constexpr int64_t kMaxParts = 6;

std::optional<std::string> index_stamp(Db& db) {
  auto stmt = db.prepare(kIndexStamp);
  if (!stmt) return std::nullopt;
  auto step = stmt->step();
  if (!step || *step != Step::Row || stmt->column_type(0) != ColumnType::Blob) return std::nullopt;
  return stmt->column_blob(0);
}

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

// ---- The statement that ranks every match --------------------------------------------------------

std::vector<VaultHit> hits_by_statement(Db& db, const std::optional<std::string>& project, std::string_view q,
                                        int64_t limit) {
  std::vector<VaultHit> hits;
  const bool phrase = text::char_count(q) > 2;
  auto stmt = db.prepare(phrase ? kPhraseQuery : kSubstringQuery);
  if (!stmt) return hits;
  if (phrase) stmt->bind(1, phrase_of(q));
  if (project) {
    stmt->bind(2, *project);
  } else {
    stmt->bind_null(2);
  }
  stmt->bind(3, limit);
  if (!phrase) stmt->bind(4, q).bind(5, like_pattern(q));
  for (;;) {
    auto step = stmt->step();
    if (!step || *step == Step::Done) break;
    if (std::optional<VaultHit> hit = hit_of(*stmt, phrase)) hits.push_back(std::move(*hit));
  }
  return hits;
}

// The hits of chosen rows, in the given order, taken from `known` or else read one by one. A row
// that has gone or cannot be mapped is left out; an error ends the list, as with the statement.
std::vector<VaultHit> hits_of_rows(Db& db, bool phrase, std::string_view q, const std::vector<int64_t>& rows,
                                   std::unordered_map<int64_t, VaultHit> known = {}) {
  std::vector<VaultHit> hits;
  std::optional<core::sqlite::Stmt> stmt;
  const std::string phrase_text = phrase ? phrase_of(q) : std::string();
  for (int64_t rowid : rows) {
    if (auto found = known.find(rowid); found != known.end()) {
      hits.push_back(std::move(found->second));
      continue;
    }
    if (!stmt) {
      auto prepared = db.prepare(phrase ? kPhraseHit : kSubstringHit);
      if (!prepared) break;
      stmt.emplace(std::move(prepared.value()));
    }
    (void)stmt->reset();
    if (phrase) {
      stmt->bind(1, phrase_text).bind(2, rowid);
    } else {
      stmt->bind(1, rowid).bind(4, q);
    }
    auto step = stmt->step();
    if (!step) break;
    if (*step == Step::Done) continue;
    if (std::optional<VaultHit> hit = hit_of(*stmt, phrase)) hits.push_back(std::move(*hit));
  }
  return hits;
}

// Steps through a statement whose column 7 is the rowid, keeping the hits it maps.
void collect_hits(core::sqlite::Stmt& stmt, std::unordered_map<int64_t, VaultHit>& hits) {
  for (;;) {
    auto step = stmt.step();
    if (!step || *step == Step::Done) break;
    if (stmt.column_type(7) != ColumnType::Integer) continue;
    if (std::optional<VaultHit> hit = hit_of(stmt, true)) hits.emplace(stmt.column_int(7), std::move(*hit));
  }
}

std::unordered_map<int64_t, VaultHit> phrase_hits_in_range(Db& db, const std::string& phrase,
                                                           const std::vector<int64_t>& rows) {
  std::unordered_map<int64_t, VaultHit> hits;
  if (rows.empty()) return hits;
  auto stmt = db.prepare(kPhraseHitsInRange);
  if (!stmt) return hits;
  std::string ids = "[";
  for (int64_t rowid : rows) ids += (ids.size() > 1 ? "," : "") + std::to_string(rowid);
  ids += "]";
  const auto [lo, hi] = std::minmax_element(rows.begin(), rows.end());
  stmt->bind(1, phrase).bind(2, *lo).bind(3, *hi).bind(4, ids);
  collect_hits(*stmt, hits);
  return hits;
}

// The copies live inside a savepoint that is rolled back: nothing of them stays, and the full-text
// table drops its pending rows without writing them.
std::unordered_map<int64_t, VaultHit> phrase_hits_by_copy(Db& db, const std::string& phrase,
                                                          const std::vector<int64_t>& rows) {
  std::unordered_map<int64_t, VaultHit> hits;
  if (!db.exec(std::string("CREATE VIRTUAL TABLE IF NOT EXISTS temp.vault_snippet_rows USING fts5(") + kVaultFtsSpec +
               ")") ||
      !db.exec("SAVEPOINT vault_snippets")) {
    return hits;
  }
  {
    auto copy = db.prepare(kSnippetCopy);
    bool copied = copy.ok();
    for (size_t i = 0; copied && i < rows.size(); ++i) {
      (void)copy->reset();
      copied = copy->bind(1, rows[i]).run().ok();
    }
    auto stmt = db.prepare(kSnippetHits);
    if (copied && stmt) {
      stmt->bind(1, phrase);
      collect_hits(*stmt, hits);
    }
  }
  (void)db.exec("ROLLBACK TO vault_snippets");
  (void)db.exec("RELEASE vault_snippets");
  return hits;
}

// ---- Phrase queries ------------------------------------------------------------------------------

void match_stat(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  const int what = argc > 0 ? sqlite3_value_int(argv[0]) : 0;
  sqlite3_int64 value = 0;
  int hits = 0;
  bool ok = false;
  if (what == 1) {
    ok = api->xRowCount(fts, &value) == SQLITE_OK;
  } else if (what == 2) {
    ok = api->xColumnTotalSize(fts, -1, &value) == SQLITE_OK;
  } else {
    ok = api->xPhraseCount(fts) == 1 && api->xInstCount(fts, &hits) == SQLITE_OK;
    value = hits;
  }
  if (ok) {
    sqlite3_result_int64(ctx, value);
  } else {
    sqlite3_result_null(ctx);
  }
}

fts5_api* fts5_of(Db& db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db.raw(), "SELECT fts5(?1)", -1, &stmt, nullptr) != SQLITE_OK) return nullptr;
  sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  (void)sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  return api;
}

// Auxiliary functions belong to one connection; this one is added on its first use.
bool add_match_stat(Db& db) {
  fts5_api* api = fts5_of(db);
  return api != nullptr && api->iVersion >= 2 &&
         api->xCreateFunction(api, kMatchStatFunction, nullptr, &match_stat, nullptr) == SQLITE_OK;
}

core::Result<core::sqlite::Stmt> prepare_with_match_stat(Db& db, const char* sql) {
  auto stmt = db.prepare(sql);
  if (stmt || !add_match_stat(db)) return stmt;
  return db.prepare(sql);
}

// The tokens the vault's tokenizer makes of a query's text, in order; nothing when it cannot tell.
std::optional<std::vector<std::string>> query_tokens(Db& db, std::string_view text) {
  fts5_api* api = fts5_of(db);
  if (api == nullptr) return std::nullopt;
  void* context = nullptr;
  fts5_tokenizer tokenizer{};
  if (api->xFindTokenizer(api, "trigram", &context, &tokenizer) != SQLITE_OK) return std::nullopt;
  Fts5Tokenizer* made = nullptr;
  if (tokenizer.xCreate(context, nullptr, 0, &made) != SQLITE_OK) return std::nullopt;
  std::vector<std::string> tokens;
  const auto take = [](void* out, int, const char* token, int bytes, int, int) {
    static_cast<std::vector<std::string>*>(out)->emplace_back(token, static_cast<size_t>(bytes));
    return SQLITE_OK;
  };
  const int rc =
      tokenizer.xTokenize(made, &tokens, FTS5_TOKENIZE_QUERY, text.data(), static_cast<int>(text.size()), take);
  tokenizer.xDelete(made);
  if (rc != SQLITE_OK) return std::nullopt;
  return tokens;
}

using ColumnTokens = std::array<int64_t, kVaultColumns>;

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

std::optional<int64_t> row_tokens(std::string_view record) {
  const std::optional<ColumnTokens> columns = column_tokens(record);
  if (!columns) return std::nullopt;
  int64_t total = 0;
  for (int64_t c : *columns) total += c;
  return total;
}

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

struct Averages {
  int64_t rows = 0;
  ColumnTokens columns{};
  bool operator==(const Averages&) const = default;
};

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

struct RowFacts {
  uint64_t lineage = 0;          // the same for facts grown from one read (RowTails)
  int64_t first = 1;             // the rowid of tokens[0]
  std::vector<int32_t> tokens;   // over all columns; -1: no such row
  std::vector<int32_t> project;  // into projects; -1: not known
  std::vector<std::string> projects;
  std::vector<int64_t> project_rows;  // rows of each project
  Averages sums;                 // of the rows covered
  bool projects_complete = false;  // every row's project known

  int64_t last() const { return first + static_cast<int64_t>(tokens.size()) - 1; }
  int32_t tokens_of(int64_t rowid) const {
    return rowid < first || rowid > last() ? -1 : tokens[static_cast<size_t>(rowid - first)];
  }
  int32_t project_of(int64_t rowid) const {
    return rowid < first || rowid > last() ? -1 : project[static_cast<size_t>(rowid - first)];
  }
  int32_t project_index(const std::string& name) const {
    const auto it = std::find(projects.begin(), projects.end(), name);
    return it == projects.end() ? -1 : static_cast<int32_t>(it - projects.begin());
  }

  void cover(int64_t rowid) {
    if (tokens.empty()) first = rowid;
    if (rowid > last()) {
      tokens.resize(static_cast<size_t>(rowid - first + 1), -1);
      project.resize(tokens.size(), -1);
    }
  }
};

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

// The facts true of this connection's snapshot, the vault's kept ones extended when they still
// hold; nothing when they cannot be had.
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

struct PhraseMatch {
  int64_t rowid = 0;
  int64_t hits = 0;
  int64_t tokens = 0;
  double weight = 0;  // grows with the score; the same for the same hits and tokens
};

bool read_tokens(Db& db, std::vector<PhraseMatch>& matches) {
  auto sizes = db.prepare(kRowSizes);
  if (!sizes) return false;
  bool positioned = false;
  bool row = false;
  int64_t at = 0;
  const auto advance = [&] {
    auto step = sizes->step();
    if (!step) return false;
    row = *step == Step::Row;
    if (row) at = sizes->column_int(0);
    return true;
  };
  for (PhraseMatch& m : matches) {
    if (!positioned || !row || at > m.rowid || at + kSeekGap < m.rowid) {
      (void)sizes->reset();
      sizes->bind(1, m.rowid);
      if (!advance()) return false;
      positioned = true;
    }
    while (row && at < m.rowid) {
      if (!advance()) return false;
    }
    if (!row || at != m.rowid || sizes->column_type(1) != ColumnType::Blob) return false;
    const std::optional<int64_t> tokens = row_tokens(sizes->column_blob(1));
    if (!tokens) return false;
    m.tokens = *tokens;
  }
  return true;
}

// A few matches are looked up one by one; many are checked against the project's rows, read from
// its index in one go.
bool keep_project_rows(Db& db, const std::string& project, std::vector<PhraseMatch>& matches) {
  if (matches.size() <= kProjectLookups) {
    auto stmt = db.prepare(kRowProject);
    if (!stmt) return false;
    bool ok = true;
    std::erase_if(matches, [&](const PhraseMatch& m) {
      (void)stmt->reset();
      stmt->bind(1, m.rowid);
      auto step = stmt->step();
      if (!step) ok = false;
      return !ok || *step != Step::Row || stmt->column_type(0) != ColumnType::Text || stmt->column_text(0) != project;
    });
    return ok;
  }
  auto stmt = db.prepare(kProjectRows);
  if (!stmt) return false;
  stmt->bind(1, project);
  std::vector<int64_t> ids;
  for (;;) {
    auto step = stmt->step();
    if (!step) return false;
    if (*step == Step::Done) break;
    ids.push_back(stmt->column_int(0));
  }
  std::sort(ids.begin(), ids.end());
  std::erase_if(matches, [&](const PhraseMatch& m) { return !std::binary_search(ids.begin(), ids.end(), m.rowid); });
  return true;
}

struct PhraseRows {
  std::vector<int64_t> rows;
  size_t matches = 0;  // in all projects
  std::chrono::nanoseconds reading_matches{};
};

// The rowids of the phrase statement's answer, in its order, and how long reading the matches
// took; nothing when the statement itself must decide.
// The runs of consecutive rowids of one project (a transcript's rows are written together), or
// nothing when they are too many to seek one by one.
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

// `each(rowid, hits)` for the matches of one rowid range (only within `runs` when given); false
// when a read fails or `each` does.
template <class Each>
bool each_phrase_match(Db& db, const std::string& phrase, int64_t first, int64_t last, const RowRuns* runs,
                       Each&& each) {
  auto stmt = prepare_with_match_stat(db, kPhraseMatches);
  if (!stmt) return false;
  const RowRuns whole{{first, last}};
  for (const auto& [from, to] : runs != nullptr ? *runs : whole) {
    if (to < first || from > last) continue;
    (void)stmt->reset();
    stmt->bind(1, phrase).bind(2, std::max(first, from)).bind(3, std::min(last, to));
    for (;;) {
      auto step = stmt->step();
      if (!step) return false;
      if (*step == Step::Done) break;
      if (stmt->column_type(1) != ColumnType::Integer || !each(stmt->column_int(0), stmt->column_int(1))) return false;
    }
  }
  return true;
}

// The matches of one rowid range (only within `runs` when given), in rowid order, with their
// token counts unless `facts` has them.
std::optional<std::vector<PhraseMatch>> phrase_matches_in(Db& db, const std::string& phrase, int64_t first,
                                                          int64_t last, const RowFacts* facts, const RowRuns* runs) {
  std::vector<PhraseMatch> matches;
  const bool read = each_phrase_match(db, phrase, first, last, runs, [&](int64_t rowid, int64_t hits) {
    matches.push_back({rowid, hits, 0, 0});
    return true;
  });
  if (!read) return std::nullopt;
  const auto by_rowid = [](const PhraseMatch& a, const PhraseMatch& b) { return a.rowid < b.rowid; };
  if (!std::is_sorted(matches.begin(), matches.end(), by_rowid)) std::sort(matches.begin(), matches.end(), by_rowid);
  if (facts != nullptr) {
    for (PhraseMatch& m : matches) {
      m.tokens = facts->tokens_of(m.rowid);
      if (m.tokens < 0) return std::nullopt;  // a match the facts do not know: not this snapshot's
    }
  } else if (!read_tokens(db, matches)) {
    return std::nullopt;
  }
  return matches;
}

double phrase_weight(int64_t hits, int64_t tokens, double avgdl) {
  const double h = static_cast<double>(hits);
  return (h * (kBm25K1 + 1.0)) / (h + kBm25K1 * (1 - kBm25B + kBm25B * static_cast<double>(tokens) / avgdl));
}

// Higher weight first, ties in rowid order.
bool ranks_before(const PhraseMatch& a, const PhraseMatch& b) {
  return a.weight != b.weight ? a.weight > b.weight : a.rowid < b.rowid;
}

// The best `keep` matches of one range (of one project when `wanted` >= 0) in a bounded heap, the
// worst on top, and how many matches there were in all projects; each row's facts must be known.
struct BestMatches {
  std::vector<PhraseMatch> heap;
  size_t matches = 0;
};

// Counts one match into `best`; false when the facts do not know its row (not this snapshot's).
bool keep_if_better(BestMatches& best, int64_t rowid, int64_t hits, const RowFacts& facts, int32_t wanted,
                    double avgdl, size_t keep) {
  const int32_t tokens = facts.tokens_of(rowid);
  if (tokens < 0) return false;
  ++best.matches;
  if (wanted >= 0 && facts.project_of(rowid) != wanted) return true;
  const PhraseMatch m{rowid, hits, tokens, phrase_weight(hits, tokens, avgdl)};
  if (best.heap.size() < keep) {
    best.heap.push_back(m);
    std::push_heap(best.heap.begin(), best.heap.end(), ranks_before);
  } else if (ranks_before(m, best.heap.front())) {
    std::pop_heap(best.heap.begin(), best.heap.end(), ranks_before);
    best.heap.back() = m;
    std::push_heap(best.heap.begin(), best.heap.end(), ranks_before);
  }
  return true;
}

std::optional<BestMatches> best_matches_in(Db& db, const std::string& phrase, int64_t first, int64_t last,
                                           const RowFacts& facts, const RowRuns* runs, int32_t wanted, double avgdl,
                                           size_t keep) {
  BestMatches best;
  best.heap.reserve(std::min<size_t>(keep, 4096));
  const bool read = each_phrase_match(db, phrase, first, last, runs, [&](int64_t rowid, int64_t hits) {
    return keep_if_better(best, rowid, hits, facts, wanted, avgdl, keep);
  });
  if (!read) return std::nullopt;
  return best;
}

// A phrase of one token: its counts in the text column from the index's pages, on this reader
// alone; nothing when the phrase has more tokens or the pages cannot be read so.
std::optional<BestMatches> best_single_token_matches(Db& db, std::string_view q, const RowFacts& facts,
                                                     int32_t wanted, double avgdl, size_t keep) {
  const std::optional<std::vector<std::string>> tokens = query_tokens(db, q);
  if (!tokens || tokens->size() != 1) return std::nullopt;
  // Rows of other projects are stepped over without counting their positions.
  const RowFilter in_project = wanted < 0 ? RowFilter() : [&](int64_t rowid) {
    const int32_t of = facts.project_of(rowid);
    return of == wanted || facts.tokens_of(rowid) < 0;  // an unknown row must still fail below
  };
  const std::optional<std::vector<TermHits>> found = column_term_hits(db, tokens->front(), kTextColumn, in_project);
  if (!found) return std::nullopt;
  BestMatches best;
  best.heap.reserve(std::min<size_t>(keep, 4096));
  for (const TermHits& m : *found) {
    if (!keep_if_better(best, m.rowid, m.hits, facts, wanted, avgdl, keep)) return std::nullopt;
  }
  return best;
}

// bm25()'s average row length, as the phrase's table reports it: from the averages record, which
// the facts' sums equal.
double average_tokens(const RowFacts& facts) {
  int64_t total = 0;
  for (int64_t c : facts.sums.columns) total += c;
  return static_cast<double>(total) / static_cast<double>(facts.sums.rows);
}

// The rowids of the ranked prefix, or nothing when two of it that differ in hits or tokens are too
// close for this arithmetic to order as bm25() does.
std::optional<std::vector<int64_t>> ranked_rows(std::vector<PhraseMatch>& matches, size_t limit) {
  const size_t ranked = std::min(matches.size(), limit + 1);
  std::partial_sort(matches.begin(), matches.begin() + static_cast<std::ptrdiff_t>(ranked), matches.end(),
                    ranks_before);
  for (size_t i = 1; i < ranked; ++i) {
    const PhraseMatch& a = matches[i - 1];
    const PhraseMatch& b = matches[i];
    if ((a.hits != b.hits || a.tokens != b.tokens) && a.weight - b.weight <= kNearTie * a.weight) return std::nullopt;
  }
  std::vector<int64_t> rows;
  for (size_t i = 0; i < std::min(matches.size(), limit); ++i) rows.push_back(matches[i].rowid);
  return rows;
}

// With every row's facts known the matches are ranked as they are read, in a bounded heap per
// part; otherwise all are gathered and ranked afterwards.
std::optional<PhraseRows> best_phrase_rows(VaultConnection* vault, Db& db, std::string_view q,
                                           const std::string& phrase, const std::optional<std::string>& project,
                                           size_t limit) {
  PhraseRows out;
  const std::shared_ptr<const RowFacts> facts = vault != nullptr ? row_facts(*vault, db) : nullptr;
  const bool ranked_while_read = facts != nullptr && facts->sums.rows > 0 && (!project || facts->projects_complete);
  const double facts_avgdl = ranked_while_read ? average_tokens(*facts) : 0;
  // A project no row is of is given an index no row has.
  const int32_t known = ranked_while_read && project ? facts->project_index(*project) : -1;
  const int32_t in_project =
      !project || !ranked_while_read ? -1 : known >= 0 ? known : static_cast<int32_t>(facts->projects.size());
  const auto began = std::chrono::steady_clock::now();
  // The index pages hold every project's rows: a project with a small share of them is read
  // through its own runs instead.
  const bool walk_pays = ranked_while_read && (known < 0 || facts->project_rows[static_cast<size_t>(known)] *
                                                                   kWalkedShare >= facts->sums.rows);
  // Within one project only its rows are read, where they lie in few runs; the filter below
  // still applies.
  std::optional<RowRuns> runs;
  bool runs_read = false;
  const auto read_runs = [&] {
    if (!runs_read && project && facts) runs = project_runs(*facts, *project);
    runs_read = true;
  };
  if (!walk_pays) read_runs();
  std::optional<BestMatches> single;
  if (ranked_while_read && (walk_pays || !runs)) {
    single = best_single_token_matches(db, q, *facts, in_project, facts_avgdl, limit + 1);
  }
  if (!single) read_runs();
  const RowRuns* in_runs = runs ? &*runs : nullptr;
  if (ranked_while_read) {
    std::optional<std::vector<BestMatches>> parts;
    if (single) {
      parts.emplace().push_back(std::move(*single));
    } else {
      parts = read_in_parts<BestMatches>(
          vault, db,
          [&](Db& part, int64_t first, int64_t last) {
            return best_matches_in(part, phrase, first, last, *facts, in_runs, in_project, facts_avgdl, limit + 1);
          },
          in_runs);
    }
    if (!parts) return std::nullopt;
    out.reading_matches = std::chrono::steady_clock::now() - began;
    std::vector<PhraseMatch> best;
    for (const BestMatches& part : *parts) {
      out.matches += part.matches;
      best.insert(best.end(), part.heap.begin(), part.heap.end());
    }
    if (out.matches == 0) return out;
    std::optional<std::vector<int64_t>> rows = ranked_rows(best, limit);
    if (!rows) return std::nullopt;
    out.rows = std::move(*rows);
    return out;
  }

  std::vector<PhraseMatch> matches;
  {
    const auto began = std::chrono::steady_clock::now();
    const std::optional<std::vector<std::vector<PhraseMatch>>> parts = read_in_parts<std::vector<PhraseMatch>>(
        vault, db,
        [&](Db& part, int64_t first, int64_t last) {
          return phrase_matches_in(part, phrase, first, last, facts.get(), in_runs);
        },
        in_runs);
    if (!parts) return std::nullopt;
    for (const std::vector<PhraseMatch>& part : *parts) matches.insert(matches.end(), part.begin(), part.end());
    out.reading_matches = std::chrono::steady_clock::now() - began;
    out.matches = matches.size();
  }
  if (matches.empty()) return out;

  double avgdl = 0;
  {
    auto stmt = prepare_with_match_stat(db, kPhraseTotals);
    if (!stmt) return std::nullopt;
    stmt->bind(1, phrase);
    auto step = stmt->step();
    if (!step || *step != Step::Row || stmt->column_type(0) != ColumnType::Integer ||
        stmt->column_type(1) != ColumnType::Integer || stmt->column_int(0) <= 0) {
      return std::nullopt;
    }
    avgdl = static_cast<double>(stmt->column_int(1)) / static_cast<double>(stmt->column_int(0));
  }

  const bool projects_known = facts != nullptr && std::all_of(matches.begin(), matches.end(), [&](const PhraseMatch& m) {
    return facts->project_of(m.rowid) >= 0;
  });
  if (project && projects_known) {
    const int32_t wanted = facts->project_index(*project);
    std::erase_if(matches, [&](const PhraseMatch& m) { return facts->project_of(m.rowid) != wanted; });
  } else if (project && !keep_project_rows(db, *project, matches)) {
    return std::nullopt;
  }

  for (PhraseMatch& m : matches) m.weight = phrase_weight(m.hits, m.tokens, avgdl);
  std::optional<std::vector<int64_t>> rows = ranked_rows(matches, limit);
  if (!rows) return std::nullopt;
  out.rows = std::move(*rows);
  return out;
}

// ---- Short queries -------------------------------------------------------------------------------

// ---- Rare short queries from the trigram index -----------------------------------------------------
//
// A text holding a query of one or two characters holds a trigram that begins with it, or holds
// it within its last two characters (before a NUL: the tokenizer, LIKE and substr() all stop
// there). The first kind are the documents of the index's terms that begin with the query folded
// as the tokenizer folds (LIKE folds ASCII only, so its matches are among them); the second comes
// from the rows' last two characters, kept in memory. Together they hold every match, and each is
// checked with LIKE, so the answer is the statement's for any texts.

// Terms in rowid order per term, so one document's instances of a term come together.
constexpr const char* kVocabTable =
    "CREATE VIRTUAL TABLE IF NOT EXISTS temp.vault_fts_instances USING fts5vocab(main, vault_fts, instance)";
constexpr const char* kTermsFrom = "SELECT term, doc, col FROM temp.vault_fts_instances WHERE term >= ?1 AND term < ?2";
constexpr const char* kTails =
    "SELECT id, CASE WHEN typeof(c4) = 'text' THEN substr(c4, -2) END FROM vault_fts_content "
    "WHERE id BETWEEN ?1 AND ?2";
constexpr const char* kCandidate =
    "SELECT c2 FROM vault_fts_content WHERE id = ?1 AND c4 LIKE ?2 ESCAPE '\\' AND (?3 IS NULL OR c0 = ?3)";
// Beyond this many documents (and at least kRareCandidates) checking them one by one costs more
// than the scan in parts.
constexpr int64_t kRareCandidates = 4096;
constexpr int64_t kRowsPerCandidate = 64;
// A tail that is not two valid characters, or a text that is not text: always checked.
constexpr uint64_t kAnyTail = ~uint64_t{0};

// The query's characters as the vault's tokenizer folds them; nothing when it cannot tell.
std::optional<std::string> folded_by_tokenizer(Db& db, std::string_view q) {
  const size_t chars = text::char_count(q);
  if (chars < 1 || chars > 2) return std::nullopt;
  // Padded to one trigram with a letter the tokenizer leaves as it is.
  const size_t pad = 3 - chars;
  const std::optional<std::vector<std::string>> tokens = query_tokens(db, std::string(q) + std::string(pad, 'a'));
  if (!tokens || tokens->empty()) return std::nullopt;
  std::string first = tokens->front();
  if (first.size() <= pad || !first.ends_with(std::string(pad, 'a'))) return std::nullopt;
  first.resize(first.size() - pad);
  return first;
}

// The documents with a term of the text column that begins with `prefix`, in rowid order;
// nothing past `cap` of them.
std::optional<std::vector<int64_t>> indexed_candidates(Db& db, const std::string& prefix, int64_t cap) {
  if (!db.exec(kVocabTable)) return std::nullopt;
  auto stmt = db.prepare(kTermsFrom);
  if (!stmt) return std::nullopt;
  // Folded UTF-8 has no 0xFF byte, so the prefix with its last byte raised bounds the terms.
  std::string beyond = prefix;
  beyond.back() = static_cast<char>(static_cast<unsigned char>(beyond.back()) + 1);
  stmt->bind(1, prefix).bind(2, beyond);
  std::vector<int64_t> docs;
  std::string term;
  for (;;) {
    auto step = stmt->step();
    if (!step) return std::nullopt;
    if (*step == Step::Done) break;
    if (stmt->column_type(0) != ColumnType::Text) return std::nullopt;
    term = stmt->column_text(0);
    if (!term.starts_with(prefix)) continue;
    if (stmt->column_text(2) != "text") continue;
    const int64_t doc = stmt->column_int(1);
    if (!docs.empty() && docs.back() == doc) continue;
    docs.push_back(doc);
    if (static_cast<int64_t>(docs.size()) > cap) return std::nullopt;
  }
  std::sort(docs.begin(), docs.end());
  docs.erase(std::unique(docs.begin(), docs.end()), docs.end());
  return docs;
}

uint64_t packed_tail(const core::sqlite::Stmt& row) {
  if (row.column_type(1) != ColumnType::Text) return kAnyTail;
  const std::string tail = row.column_text(1);
  if (tail.size() > sizeof(uint64_t) || !text::is_valid_utf8(tail)) return kAnyTail;
  uint64_t packed = 0;
  std::memcpy(&packed, tail.data(), tail.size());
  return packed;
}

// Whether the query (valid UTF-8, no NUL) lies in the packed tail, ASCII case ignored as LIKE does.
bool tail_holds(uint64_t packed, std::string_view q) {
  if (packed == kAnyTail) return true;
  char bytes[sizeof packed];
  std::memcpy(bytes, &packed, sizeof packed);
  const std::string_view tail(bytes, std::find(bytes, bytes + sizeof packed, '\0') - bytes);
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t at = 0; at + q.size() <= tail.size(); ++at) {
    size_t i = 0;
    while (i < q.size() && lower(tail[at + i]) == lower(q[i])) ++i;
    if (i == q.size()) return true;
  }
  return false;
}

// The last two characters of each row the facts cover, grown with the facts they were read for.
struct RowTails {
  uint64_t lineage = 0;
  int64_t first = 1;
  std::vector<uint64_t> tails;  // kAnyTail where no row was read

  int64_t last() const { return first + static_cast<int64_t>(tails.size()) - 1; }
};

bool add_tails(VaultConnection& vault, Db& db, RowTails& out, int64_t from, int64_t to) {
  using Tails = std::vector<std::pair<int64_t, uint64_t>>;
  const RowRuns range{{from, to}};
  const std::optional<std::vector<Tails>> parts = read_in_parts<Tails>(
      &vault, db,
      [](Db& part, int64_t first, int64_t last) -> std::optional<Tails> {
        auto stmt = part.prepare(kTails);
        if (!stmt) return std::nullopt;
        stmt->bind(1, first).bind(2, last);
        Tails found;
        for (;;) {
          auto step = stmt->step();
          if (!step) return std::nullopt;
          if (*step == Step::Done) return found;
          found.push_back({stmt->column_int(0), packed_tail(*stmt)});
        }
      },
      &range);
  if (!parts) return false;
  out.tails.resize(static_cast<size_t>(to - out.first + 1), kAnyTail);
  for (const Tails& part : *parts) {
    for (const auto& [id, tail] : part) {
      if (id >= out.first && id <= to) out.tails[static_cast<size_t>(id - out.first)] = tail;
    }
  }
  return true;
}

// The tails for the facts of this snapshot: the kept ones grown by the rows added since, or all
// read again when the facts were (unless `grow_only`: then nothing).
std::shared_ptr<const RowTails> row_tails(VaultConnection& vault, Db& db, const RowFacts& facts, bool grow_only) {
  std::shared_ptr<const RowTails> kept;
  {
    std::lock_guard lock(vault.rowFactsMu);
    kept = std::static_pointer_cast<const RowTails>(vault.rowTails);
  }
  if (facts.tokens.empty()) return std::make_shared<RowTails>();
  if (kept && kept->lineage == facts.lineage && kept->first == facts.first && kept->last() >= facts.last()) return kept;
  std::shared_ptr<RowTails> tails;
  if (kept && kept->lineage == facts.lineage && kept->first == facts.first) {
    tails = std::make_shared<RowTails>(*kept);
    if (!add_tails(vault, db, *tails, kept->last() + 1, facts.last())) return nullptr;
  } else {
    if (grow_only) return nullptr;
    tails = std::make_shared<RowTails>();
    tails->lineage = facts.lineage;
    tails->first = facts.first;
    if (!add_tails(vault, db, *tails, facts.first, facts.last())) return nullptr;
  }
  std::lock_guard lock(vault.rowFactsMu);
  const auto current = std::static_pointer_cast<const RowTails>(vault.rowTails);
  if (!current || current->lineage != tails->lineage || current->last() <= tails->last()) vault.rowTails = tails;
  return tails;
}

// Reading every row's tail costs about one scan of the texts: it is done beside the searches,
// which scan as before until it is there.
void read_tails_beside(VaultConnection& vault) {
  std::thread finished;
  {
    std::lock_guard lock(vault.rowFactsMu);
    if (vault.tailsReading) return;
    finished = std::move(vault.tailsReader);
    vault.tailsReading = true;
  }
  if (finished.joinable()) finished.join();
  core::Result<std::thread> reader = core::spawn_named("quelt-vault-tails", [&vault] {
    if (std::optional<VaultReader> reader = VaultReader::lend(vault)) {
      auto snapshot = core::sqlite::Transaction::begin(reader->db(), core::sqlite::Transaction::Mode::Deferred);
      if (snapshot) {
        if (const std::shared_ptr<const RowFacts> facts = row_facts(vault, reader->db())) {
          (void)row_tails(vault, reader->db(), *facts, false);
        }
        (void)snapshot->commit();
      }
    }
    std::lock_guard lock(vault.rowFactsMu);
    vault.tailsReading = false;
  });
  std::lock_guard lock(vault.rowFactsMu);
  if (reader) {
    vault.tailsReader = std::move(*reader);
  } else {
    vault.tailsReading = false;
  }
}

struct LaterRow {
  int64_t id = 0;
  std::optional<int64_t> ts;
};

// Newest first (no time sorts after every time), ties by rowid as the statement's sort leaves them.
bool newer_row(const LaterRow& a, const LaterRow& b) {
  if (a.ts != b.ts) return a.ts.has_value() && (!b.ts || *a.ts > *b.ts);
  return a.id < b.id;
}

// The substring statement's rowids for a query that few rows match; nothing when the query is
// not rare or the index and facts cannot tell.
std::optional<std::vector<int64_t>> rare_substring_rows(VaultConnection& vault, Db& db, std::string_view q,
                                                        const std::string& pattern,
                                                        const std::optional<std::string>& project, int64_t limit) {
  if (!text::is_valid_utf8(q) || q.find('\0') != std::string_view::npos) return std::nullopt;
  const std::shared_ptr<const RowFacts> facts = row_facts(vault, db);
  if (!facts) return std::nullopt;
  const std::optional<std::string> prefix = folded_by_tokenizer(db, q);
  if (!prefix || prefix->empty()) return std::nullopt;
  const int64_t cap = std::max(kRareCandidates, facts->sums.rows / kRowsPerCandidate);
  std::optional<std::vector<int64_t>> candidates = indexed_candidates(db, *prefix, cap);
  if (!candidates) return std::nullopt;
  const bool in_search = vault.searchParts.tailsInSearch;
  const std::shared_ptr<const RowTails> tails = row_tails(vault, db, *facts, !in_search);
  if (!tails) {
    if (!in_search) read_tails_beside(vault);
    return std::nullopt;
  }
  const int32_t wanted = project ? facts->project_index(*project) : -1;
  // A row of another known project cannot match; one whose project is not known is checked.
  const auto may_match = [&](int64_t id) {
    if (!project) return true;
    const int32_t of = facts->project_of(id);
    return of < 0 || of == wanted;
  };
  std::erase_if(*candidates, [&](int64_t id) { return !may_match(id); });
  const size_t indexed = candidates->size();
  for (size_t i = 0; i < tails->tails.size(); ++i) {
    const int64_t id = tails->first + static_cast<int64_t>(i);
    if (facts->tokens_of(id) >= 0 && may_match(id) && tail_holds(tails->tails[i], q)) candidates->push_back(id);
  }
  if (static_cast<int64_t>(candidates->size()) > 2 * cap) return std::nullopt;
  std::inplace_merge(candidates->begin(), candidates->begin() + static_cast<std::ptrdiff_t>(indexed),
                     candidates->end());
  candidates->erase(std::unique(candidates->begin(), candidates->end()), candidates->end());

  auto check = db.prepare(kCandidate);
  if (!check) return std::nullopt;
  check->bind(2, pattern);
  if (project) {
    check->bind(3, *project);
  } else {
    check->bind_null(3);
  }
  std::vector<LaterRow> found;
  for (int64_t id : *candidates) {
    (void)check->reset();
    check->bind(1, id);
    auto step = check->step();
    if (!step) return std::nullopt;
    if (*step == Step::Done) continue;
    const ColumnType type = check->column_type(0);
    if (type != ColumnType::Integer && type != ColumnType::Null) return std::nullopt;
    found.push_back({id, type == ColumnType::Null ? std::nullopt : std::optional(check->column_int(0))});
  }
  const size_t wanted_rows = std::min(found.size(), static_cast<size_t>(limit));
  std::partial_sort(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(wanted_rows), found.end(), newer_row);
  std::vector<int64_t> rows;
  for (size_t i = 0; i < wanted_rows; ++i) rows.push_back(found[i].id);
  return rows;
}


// The rowids of the substring statement's answer, in its order; nothing when the statement itself
// must decide (no time index on this file, or times that are not integers).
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

std::vector<VaultHit> substring_hits(VaultConnection* vault, Db& db, const std::optional<std::string>& project,
                                     std::string_view q, int64_t limit) {
  const std::optional<std::vector<int64_t>> rows = newest_substring_rows(vault, db, q, like_pattern(q), project, limit);
  if (!rows) return hits_by_statement(db, project, q, limit);
  return hits_of_rows(db, false, q, *rows);
}

std::vector<VaultHit> phrase_hits(VaultConnection* vault, Db& db, const std::optional<std::string>& project,
                                  std::string_view q, int64_t limit) {
  const std::string phrase = phrase_of(q);
  const std::optional<PhraseRows> best = best_phrase_rows(vault, db, q, phrase, project, static_cast<size_t>(limit));
  if (!best) return hits_by_statement(db, project, q, limit);
  const size_t chosen = best->rows.size();
  const bool reread = best->matches <= kRangeMatchesPerRow * chosen &&
                      best->reading_matches <= kSnippetCopyCost * static_cast<int64_t>(chosen);
  if (reread) return hits_of_rows(db, true, q, best->rows, phrase_hits_in_range(db, phrase, best->rows));
  // A phrase of one or two trigrams is sought row by row for less than a copy costs.
  if (text::char_count(q) <= kSoughtPhraseChars) return hits_of_rows(db, true, q, best->rows);
  return hits_of_rows(db, true, q, best->rows, phrase_hits_by_copy(db, phrase, best->rows));
}

// ---- Connections --------------------------------------------------------------------------------

// Runs `read` on a read connection of the caller's own, so that no other vault user waits behind
// it; on the writer's connection under its lock when no reader opens. `none` without a vault.
template <class T, class Read>
T read_vault(VaultConnection& vault, T none, Read&& read) {
  if (std::optional<VaultReader> reader = VaultReader::lend(vault)) return read(&vault, reader->db());
  std::lock_guard lock(vault.mu);
  if (!vault.db) return none;
  return read(nullptr, *vault.db);
}

// Stops the connection's statements once `limit` has passed (they fail as interrupted) until the
// end of its scope.
class Deadline {
 public:
  Deadline(Db& db, std::chrono::milliseconds limit) : db_(db), until_(std::chrono::steady_clock::now() + limit) {
    sqlite3_progress_handler(db_.raw(), kOpsBetweenChecks, &Deadline::check, this);
  }
  ~Deadline() { sqlite3_progress_handler(db_.raw(), 0, nullptr, nullptr); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  bool reached() const { return reached_; }

 private:
  static constexpr int kOpsBetweenChecks = 1000;
  static int check(void* self) {
    auto* d = static_cast<Deadline*>(self);
    if (!d->reached_ && std::chrono::steady_clock::now() >= d->until_) d->reached_ = true;
    return d->reached_ ? 1 : 0;
  }

  Db& db_;
  std::chrono::steady_clock::time_point until_;
  bool reached_ = false;
};

// `vault` lends the connections of a search in parts; none on the writer's own connection.
std::vector<VaultHit> search_on(VaultConnection* vault, Db& db, const std::optional<std::string>& project,
                                std::string_view query, int64_t limit) {
  const std::string_view q = text::trim(query);
  if (q.empty()) return {};
  // A limit below 1 means no rows or no limit at all to SQLite; the statement says which.
  if (limit < 1) return hits_by_statement(db, project, q, limit);
  // One snapshot for the several statements below; committed, so that the small table of
  // phrase_hits_by_copy stays for the next search (empty).
  auto snapshot = core::sqlite::Transaction::begin(db, core::sqlite::Transaction::Mode::Deferred);
  std::vector<VaultHit> hits =
      text::char_count(q) > 2 ? phrase_hits(vault, db, project, q, limit) : substring_hits(vault, db, project, q, limit);
  if (snapshot) (void)snapshot->commit();
  return hits;
}

}  // namespace

std::string escape_html(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::vector<VaultHit> search_vault_fts(VaultConnection& vault, const std::optional<std::string>& project,
                                       std::string_view query, int64_t limit) {
  return read_vault(vault, std::vector<VaultHit>{},
                    [&](VaultConnection* parts, Db& db) { return search_on(parts, db, project, query, limit); });
}

std::vector<VaultHit> search_vault_fts_by_statement(VaultConnection& vault, const std::optional<std::string>& project,
                                                    std::string_view query, int64_t limit) {
  return read_vault(vault, std::vector<VaultHit>{}, [&](VaultConnection*, Db& db) {
    const std::string_view q = text::trim(query);
    return q.empty() ? std::vector<VaultHit>{} : hits_by_statement(db, project, q, limit);
  });
}

core::Result<std::vector<VaultHit>> vault_search(VaultConnection& vault, const std::optional<std::string>& project,
                                                 std::string_view query, int64_t limit,
                                                 std::chrono::milliseconds deadline) {
  if (sessions::search_query_too_long(query)) return core::fail(sessions::kSearchQueryTooLong);
  bool cut = false;
  std::vector<VaultHit> hits = read_vault(vault, std::vector<VaultHit>{}, [&](VaultConnection* parts, Db& db) {
    Deadline stop(db, deadline);
    std::vector<VaultHit> found = search_on(parts, db, project, query, limit);
    cut = stop.reached();
    return found;
  });
  if (cut) return core::fail(kVaultSearchTimedOut);
  return hits;
}

std::pair<int64_t, int64_t> vault_stats(VaultConnection& vault) {
  return read_vault(vault, std::pair<int64_t, int64_t>{0, 0}, [](VaultConnection*, Db& db) {
    return std::pair{count_rows(db, "SELECT count(*) FROM vault_files"), count_rows(db, "SELECT count(*) FROM vault_fts")};
  });
}

ordered_json vault_hits_json(const std::vector<VaultHit>& hits) {
  ordered_json out = ordered_json::array();
  for (const VaultHit& h : hits) {
    ordered_json j;
    j["projectPath"] = h.projectPath;
    j["sessionId"] = h.sessionId;
    j["title"] = h.title;
    j["role"] = h.role;
    j["tsMs"] = h.tsMs;
    j["snippet"] = h.snippet;
    j["mtime"] = h.mtime;
    j["resumable"] = h.resumable;
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace quelt_lib::vault
