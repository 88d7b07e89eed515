#include "vault/detail/search_hits.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/html.hpp"
#include "core/text.hpp"
#include "agy/data.hpp"
#include "vault/vault_state.hpp"

namespace quelt_lib::vault {

using core::json::ordered_json;

namespace detail {

namespace text = core::text;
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

#undef VAULT_PHRASE_HIT_COLUMNS
#undef VAULT_SUBSTRING_HIT_COLUMNS
#undef VAULT_HIT_FROM

std::string marked_snippet(std::string_view snip) {
  std::string out = core::text::escape_html(snip);
  out = core::text::replace_all(out, kMarkOpen, "<b>");
  return core::text::replace_all(out, kMarkClose, "</b>");
}

}  // namespace

std::string phrase_of(std::string_view query) {
  return "text : \"" + core::text::replace_all(query, "\"", "\"\"") + "\"";
}

std::string like_pattern(std::string_view query) {
  std::string escaped = core::text::replace_all(query, "\\", "\\\\");
  escaped = core::text::replace_all(escaped, "%", "\\%");
  escaped = core::text::replace_all(escaped, "_", "\\_");
  return "%" + escaped + "%";
}

namespace {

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
  hit.snippet = marked ? marked_snippet(row.column_text(4)) : core::text::escape_html(row.column_text(4));
  hit.title = is(5, ColumnType::Null) ? std::string(kUnknownSessionTitle) : row.column_text(5);
  hit.mtime = is(6, ColumnType::Null) ? 0 : row.column_int(6);
  hit.resumable = is_agy_cli_path(hit.sessionId);
  return hit;
}

}  // namespace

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

std::vector<VaultHit> hits_of_rows(Db& db, bool phrase, std::string_view q, const std::vector<int64_t>& rows,
                                   std::unordered_map<int64_t, VaultHit> known) {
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

namespace {

// Steps through a statement whose column 7 is the rowid, keeping the hits it maps.
void collect_hits(core::sqlite::Stmt& stmt, std::unordered_map<int64_t, VaultHit>& hits) {
  for (;;) {
    auto step = stmt.step();
    if (!step || *step == Step::Done) break;
    if (stmt.column_type(7) != ColumnType::Integer) continue;
    if (std::optional<VaultHit> hit = hit_of(stmt, true)) hits.emplace(stmt.column_int(7), std::move(*hit));
  }
}

}  // namespace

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

}  // namespace detail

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
