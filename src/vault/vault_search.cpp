#include "vault/vault_search.hpp"

#include <mutex>

#include "core/text.hpp"
#include "sessions/agy_data.hpp"

namespace quelt_lib::vault {

namespace text = core::text;
using core::json::ordered_json;
using core::sqlite::ColumnType;
using core::sqlite::Step;

namespace {

// Private-use code points mark the matches inside snippet(), so that escaping the text afterwards
// cannot touch the marks and no text of the transcript can pose as markup.
constexpr std::string_view kMarkOpen = "\xEE\x80\x80";   // U+E000
constexpr std::string_view kMarkClose = "\xEE\x80\x81";  // U+E001

// The match is restricted to the text column: the other columns (project path, id, time, role)
// would otherwise match queries such as "user" or a part of the project's path on every row.
constexpr const char* kPhraseQuery =
    "SELECT f.project, f.session_id, f.ts_ms, f.role, "
    "snippet(vault_fts, 4, char(57344), char(57345), '…', 28) AS snip, s.title, s.mtime_ms, "
    "bm25(vault_fts) AS rank "
    "FROM vault_fts f "
    "LEFT JOIN vault_sessions s ON s.project = f.project AND s.session_id = f.session_id "
    "WHERE vault_fts MATCH ?1 "
    "AND (?2 IS NULL OR f.project = ?2) "
    "ORDER BY rank "
    "LIMIT ?3";

constexpr const char* kSubstringQuery =
    "SELECT f.project, f.session_id, f.ts_ms, f.role, "
    "substr(f.text, max(1, instr(f.text, ?4) - 40), 120) AS snip, s.title, s.mtime_ms, "
    "f.rowid AS rank "
    "FROM vault_fts f "
    "LEFT JOIN vault_sessions s ON s.project = f.project AND s.session_id = f.session_id "
    "WHERE f.text LIKE ?5 ESCAPE '\\' "
    "AND (?2 IS NULL OR f.project = ?2) "
    "ORDER BY f.ts_ms DESC "
    "LIMIT ?3";

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

std::string marked_snippet(std::string_view snip) {
  std::string out = escape_html(snip);
  out = replace_all(std::move(out), kMarkOpen, "<b>");
  return replace_all(std::move(out), kMarkClose, "</b>");
}

std::string phrase_of(std::string_view query) {
  return "text : \"" + replace_all(std::string(query), "\"", "\"\"") + "\"";
}

std::string like_pattern(std::string_view query) {
  std::string escaped = replace_all(std::string(query), "\\", "\\\\");
  escaped = replace_all(std::move(escaped), "%", "\\%");
  escaped = replace_all(std::move(escaped), "_", "\\_");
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
  std::vector<VaultHit> hits;
  std::lock_guard lock(vault.mu);
  if (!vault.db) return hits;
  const std::string_view q = text::trim(query);
  if (q.empty()) return hits;
  const bool phrase = text::char_count(q) > 2;
  auto stmt = vault.db->prepare(phrase ? kPhraseQuery : kSubstringQuery);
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

bool is_agy_cli_path(std::string_view id) {
  std::string_view trimmed = text::trim(id);
  if (trimmed.empty()) return false;
  return sessions::conversation_file_exists(sessions::gemini_home_dir() / "antigravity-cli", trimmed);
}

std::pair<int64_t, int64_t> vault_stats(VaultConnection& vault) {
  std::lock_guard lock(vault.mu);
  if (!vault.db) return {0, 0};
  return {count_rows(*vault.db, "SELECT count(*) FROM vault_files"),
          count_rows(*vault.db, "SELECT count(*) FROM vault_fts")};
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
