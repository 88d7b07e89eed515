/*
 * Answers lookups over the code index, mostly in the same pattern: take a statement from the
 * connection, bind the arguments, step it with each_row and copy the columns into plain structs,
 * which a *_json function may then turn into a tool result. References and call hierarchies are
 * not stored as such; they are derived here by combining symbol rows with import rows or line
 * ranges. Source text for a definition is read from the project's files at query time, using the
 * line numbers of the last scan. No state is kept here between calls, and a failed statement
 * normally ends the lookup with its error.
 */
#include "index/index_queries.hpp"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>
#include <unordered_set>

#include "core/args.hpp"
#include "core/fs.hpp"
#include "core/open_below.hpp"
#include "core/regular_file.hpp"
#include "core/text.hpp"
#include "index/index_db.hpp"

namespace quelt_lib::index {

namespace {

namespace json = core::json;
using json::ordered_json;
using core::sqlite::Db;
using core::sqlite::Step;
using core::sqlite::CachedStmt;
using core::sqlite::Stmt;

// Every statement writes "+is_def" (or "+s.is_def"): the flag holds two values, so SQLite, which
// has no statistics here, would otherwise walk its index over half the table instead of using the
// name or file index (80 ms instead of 0.2 ms for one name among 365,000 definitions).
constexpr const char* kDefinitionSelect = "SELECT f.rel_path, s.name, s.kind, s.start_line, s.end_line, s.signature ";
// Ends after the join with a trailing space, so callers append their WHERE clause directly. The
// join is on the file, so each symbol gives exactly one row.
const std::string kDefinitionColumns = std::string(kDefinitionSelect) + "FROM symbols s JOIN files f ON f.id = s.file_id ";

// Line numbers are stored as 64-bit integers; the cast keeps the low 32 bits, so a value outside
// 0..4294967295 would wrap rather than fail.
uint32_t u32(int64_t v) { return static_cast<uint32_t>(v); }

// Reads columns by position, so its numbers must follow the order in kDefinitionSelect: path,
// name, kind, start line, end line, signature. A column added to that list belongs at the end, or
// every index here shifts. The statement must be standing on a row.
SymbolHit read_symbol_hit(const Stmt& stmt) {
  SymbolHit hit;
  hit.file = stmt.column_text(0);
  hit.name = stmt.column_text(1);
  hit.kind = stmt.column_text(2);
  hit.line = u32(stmt.column_int(3));
  hit.endLine = u32(stmt.column_int(4));
  hit.signature = stmt.column_text(5);
  return hit;
}

// Steps the statement to its end, handing each row to `row`.
template <class F>
core::Status each_row(Stmt& stmt, F&& row) {
  // An error part way through returns at once, after `row` has already seen the earlier rows;
  // callers therefore drop their partly filled vectors. A `return` inside `row` only skips that
  // one row.
  for (;;) {
    core::Result<Step> step = stmt.step();
    QUELT_RETURN_IF_ERROR(step);
    if (*step == Step::Done) return {};
    row(stmt);
  }
}

// Runs a definition select whose parameters are all text. The SQL must select the columns of
// kDefinitionSelect and number its placeholders from ?1 in the order of `params`.
core::Result<std::vector<SymbolHit>> symbol_hits(Db& db, const std::string& sql,
                                                 const std::vector<std::string>& params) {
  core::Result<CachedStmt> stmt = db.cached(sql);
  QUELT_RETURN_IF_ERROR(stmt);
  // SQLite counts parameters from 1, so params[0] goes to ?1.
  for (size_t i = 0; i < params.size(); ++i) (*stmt)->bind(static_cast<int>(i + 1), params[i]);
  std::vector<SymbolHit> hits;
  QUELT_TRY(each_row(**stmt, [&](const Stmt& s) { hits.push_back(read_symbol_hit(s)); }));
  return hits;
}

// A limit of 0 still asks for one row. With `most` at 200, 0 gives 1, 50 stays 50 and 900 gives
// 200.
uint32_t clamp_limit(uint32_t limit, uint32_t most) { return limit == 0 ? 1 : std::min(limit, most); }

// Accepts the whole path or a tail that starts at a folder boundary: "src/util/a.cpp" matches
// "util/a.cpp" and "a.cpp", while "src/ba.cpp" does not match "a.cpp" because the slash is part of
// the suffix. The comparison is exact, case included.
bool path_matches(const std::string& file, const std::string& p) {
  if (file == p) return true;
  const std::string suffix = "/" + p;
  // The size test comes first because the subtraction would wrap for a file shorter than the
  // suffix, and compare throws when its position is past the end.
  return file.size() >= suffix.size() && file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The file is opened below the project root without following a link in any component: one that
// replaced an indexed file or folder since the scan must not bring an outside file's lines.
std::string snippet_source(const std::string& projectRoot, const std::string& rel, uint32_t line, uint32_t endLine) {
  // Failures come back as a bracketed message in place of the source, so one unreadable file does
  // not spoil the other snippets of symbol_source_query.
  core::OpenedBelow opened = core::open_below(projectRoot, rel);
  if (!opened.fd.open()) return kSourceMissing;
  core::BoundedRead read = core::read_regular_fd(opened.fd.get(), kSourceFileLimit);
  if (read.check == core::FileCheck::NotRegular) return kSourceMissing;
  if (read.check == core::FileCheck::TooLarge) return kSourceTooLarge;
  // Invalid UTF-8 is refused here, before the text reaches a JSON string.
  if (read.check != core::FileCheck::Ok || !core::text::is_valid_utf8(read.bytes)) return kSourceNotText;
  const uint64_t start = std::max<uint32_t>(line, 1);
  const uint64_t end = std::max<uint64_t>(endLine, start);
  const std::string& text = read.bytes;
  std::string out;
  uint64_t number = 0;
  bool found = false;
  size_t at = 0;
  while (at < text.size() && number < end) {
    size_t nl = text.find('\n', at);
    const size_t stop = nl == std::string::npos ? text.size() : nl;
    ++number;
    if (number >= start) {
      std::string_view piece(text.data() + at, stop - at);
      // Drops the carriage return of a CRLF ending, so snippets have plain "\n" between lines
      // whatever the file uses.
      if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
      // `found` rather than a test for empty `out` decides on the separator, since the first line
      // copied may itself be blank.
      if (found) out.push_back('\n');
      out.append(piece);
      found = true;
    }
    // The last line has no newline. Without this break, npos + 1 would wrap to 0 and the walk
    // would start again at the top.
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return found ? out : kSourceLineOutOfRange;
}

}  // namespace

// The result is only meaningful in a LIKE that also says ESCAPE '\', as in search_symbols_query:
// "a_b" becomes "a\_b" and then matches a real underscore instead of any character.
std::string escape_like_pattern(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Brings a caller's path to the form the lookups compare with rel_path: "././src\a.cpp" becomes
// "src/a.cpp". The prefix is stripped before the slashes are turned, so a leading ".\" becomes
// "./" and stays.
std::string normalize_query_path(std::string_view path) {
  while (path.substr(0, 2) == "./") path.remove_prefix(2);
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Finds definitions whose name contains the query and ranks them: the exact name first, then names
// that start with the query, then the rest, shorter names first within each group. For "get" the
// order is "get", "getAll", "widget". LIKE ignores ASCII case by default while = does not, so
// "Get" ranks with the prefixes.
core::Result<std::vector<SymbolHit>> search_symbols_query(Db& db, const std::string& query,
                                                          const std::optional<std::string>& kind, uint32_t limit) {
  const std::string escaped = escape_like_pattern(query);
  std::string sql = kDefinitionColumns + "WHERE +s.is_def = 1 AND s.name LIKE ?1 ESCAPE '\\'";
  // The kind takes ?4 because ?1 to ?3 are used with or without it; the later ORDER BY text can
  // then stay the same in both cases.
  if (kind) sql += " AND s.kind = ?4";
  // ", s.id": names that tie keep the order of the table, whatever plan SQLite picks, so that the
  // in-memory name index (index_connection.cpp) can give the same rows in the same order.
  sql += " ORDER BY CASE WHEN s.name = ?2 THEN 0 WHEN s.name LIKE ?3 ESCAPE '\\' THEN 1 ELSE 2 END, "
         "length(s.name), s.name, s.id LIMIT " +
         std::to_string(search_symbols_limit(limit));
  core::Result<CachedStmt> stmt = db.cached(sql);
  QUELT_RETURN_IF_ERROR(stmt);
  (*stmt)->bind(1, "%" + escaped + "%").bind(2, query).bind(3, escaped + "%");
  // ?4 exists in the SQL only when a kind was given, so it is bound under the same condition.
  if (kind) (*stmt)->bind(4, *kind);
  std::vector<SymbolHit> hits;
  QUELT_TRY(each_row(**stmt, [&](const Stmt& s) { hits.push_back(read_symbol_hit(s)); }));
  return hits;
}

// Looks the row up by primary key, so at most one step is needed. It does not test is_def: an id
// of a reference row would be returned as well.
core::Result<std::optional<SymbolHit>> definition_by_id(Db& db, int64_t id) {
  core::Result<CachedStmt> stmt = db.cached(kDefinitionColumns + "WHERE s.id = ?1");
  QUELT_RETURN_IF_ERROR(stmt);
  (*stmt)->bind(1, id);
  core::Result<Step> step = (*stmt)->step();
  QUELT_RETURN_IF_ERROR(step);
  if (*step == Step::Done) return std::optional<SymbolHit>();
  return std::optional<SymbolHit>(read_symbol_hit(**stmt));
}

// Exact, case-sensitive name match, ordered by path and then line. The cap of 100 rows also bounds
// what symbol_source_query has to choose from.
core::Result<std::vector<SymbolHit>> goto_definition_query(Db& db, const std::string& name,
                                                           const std::optional<std::string>& kind) {
  std::string sql = kDefinitionColumns + "WHERE +s.is_def = 1 AND s.name = ?1";
  std::vector<std::string> params{name};
  if (kind) {
    sql += " AND s.kind = ?2";
    params.push_back(*kind);
  }
  sql += " ORDER BY f.rel_path, s.start_line LIMIT 100";
  return symbol_hits(db, sql, params);
}

// Matches the path itself or, through "%/" + p, any indexed file that ends in it at a folder
// boundary. When several files match, their symbols are merged by start line, so callers tell them
// apart by SymbolHit::file.
core::Result<std::vector<SymbolHit>> file_outline_query(Db& db, const std::string& path) {
  const std::string p = normalize_query_path(path);
  // The files first (CROSS JOIN keeps that order), then each one's symbols through its index.
  return symbol_hits(db,
                     std::string(kDefinitionSelect) +
                         "FROM files f CROSS JOIN symbols s ON f.id = s.file_id "
                         "WHERE +s.is_def = 1 AND (f.rel_path = ?1 OR f.rel_path LIKE ?2) ORDER BY s.start_line LIMIT 1000",
                     {p, "%/" + p});
}

// Takes the rows of goto_definition_query, filters them by path in memory and reads the lines of
// each from disk. An unknown name is a successful result holding an "error" object; a failed
// Result means that the query itself failed.
core::Result<ordered_json> symbol_source_query(Db& db, const std::string& projectRoot, const std::string& name,
                                               const std::optional<std::string>& kind,
                                               const std::optional<std::string>& path) {
  core::Result<std::vector<SymbolHit>> defs = goto_definition_query(db, name, kind);
  QUELT_RETURN_IF_ERROR(defs);
  std::vector<SymbolHit> kept;
  const std::optional<std::string> p = path ? std::optional<std::string>(normalize_query_path(*path)) : std::nullopt;
  for (SymbolHit& hit : *defs) {
    // Without a path every definition is kept; with one, path_matches applies the
    // whole-path-or-tail rule.
    if (p && !path_matches(hit.file, *p)) continue;
    kept.push_back(std::move(hit));
  }
  if (kept.empty()) return ordered_json{{"error", kDefinitionNotFound + name}};
  ordered_json out = ordered_json::array();
  // Each snippet opens and reads its file anew, so the output stops at 20 even when more
  // definitions were kept.
  for (size_t i = 0; i < kept.size() && i < 20; ++i) {
    const SymbolHit& hit = kept[i];
    ordered_json snippet;
    snippet["file"] = hit.file;
    snippet["startLine"] = hit.line;
    snippet["endLine"] = hit.endLine;
    snippet["kind"] = hit.kind;
    snippet["source"] = snippet_source(projectRoot, hit.file, hit.line, hit.endLine);
    out.push_back(std::move(snippet));
  }
  return out;
}

ordered_json symbol_hits_json(const std::vector<SymbolHit>& hits) {
  return json::array_of(hits, [](const SymbolHit& h) {
    return ordered_json{{"name", h.name}, {"kind", h.kind},       {"file", h.file},
                        {"line", h.line}, {"endLine", h.endLine}, {"signature", h.signature}};
  });
}

core::Result<std::vector<ReferenceHit>> find_references_query(Db& db, const std::string& name, uint32_t limit) {
  std::set<int64_t> defining;
  {
    core::Result<CachedStmt> stmt = db.cached("SELECT DISTINCT file_id FROM symbols WHERE name = ?1 AND +is_def = 1");
    QUELT_RETURN_IF_ERROR(stmt);
    (*stmt)->bind(1, name);
    QUELT_TRY(each_row(**stmt, [&](const Stmt& s) { defining.insert(s.column_int(0)); }));
  }
  std::unordered_set<int64_t> importing;
  // With no definition there is nothing to import, and the IN list would be empty; every reference
  // is then "low".
  if (!defining.empty()) {
    std::string sql = "SELECT DISTINCT file_id FROM imports WHERE resolved_file_id IN (";
    bool first = true;
    for (int64_t id : defining) {
      if (!first) sql += ",";
      sql += std::to_string(id);
      first = false;
    }
    sql += ")";
    // Prepared directly rather than through the cache, because the SQL text changes with the set
    // of file ids. The ids are integers from the database, so writing them into the text needs no
    // quoting.
    core::Result<Stmt> in_list = db.prepare(sql);
    QUELT_RETURN_IF_ERROR(in_list);
    QUELT_TRY(each_row(*in_list, [&](const Stmt& s) { importing.insert(s.column_int(0)); }));
  }
  std::vector<ReferenceHit> hits;
  {
    core::Result<CachedStmt> stmt = db.cached(
        "SELECT f.rel_path, s.start_line, s.kind, s.signature, s.file_id FROM symbols s "
        "JOIN files f ON f.id = s.file_id WHERE +s.is_def = 0 AND s.name = ?1");
    QUELT_RETURN_IF_ERROR(stmt);
    (*stmt)->bind(1, name);
    // Reads every reference before any limit applies. A LIMIT in the SQL could cut off "high" rows
    // that the sort below would have put first.
    QUELT_TRY(each_row(**stmt, [&](const Stmt& s) {
      ReferenceHit hit;
      hit.file = s.column_text(0);
      hit.line = u32(s.column_int(1));
      hit.kind = s.column_text(2);
      hit.signature = s.column_text(3);
      hit.confidence = importing.count(s.column_int(4)) ? "high" : "low";
      hits.push_back(std::move(hit));
    }));
  }
  // "high" before "low", then by path and line. The sort is stable, so several references on one
  // line keep the order in which SQLite gave them.
  std::stable_sort(hits.begin(), hits.end(), [](const ReferenceHit& a, const ReferenceHit& b) {
    const bool ah = a.confidence == "high", bh = b.confidence == "high";
    if (ah != bh) return ah;
    if (a.file != b.file) return a.file < b.file;
    return a.line < b.line;
  });
  // The min with the current size means that resize only ever shrinks the list and never adds
  // blank hits.
  hits.resize(std::min<size_t>(hits.size(), clamp_limit(limit, 500)));
  return hits;
}

core::Result<CallHierarchy> call_hierarchy_query(Db& db, const std::string& name) {
  CallHierarchy out;
  core::Result<std::vector<ReferenceHit>> callers = find_references_query(db, name, 200);
  QUELT_RETURN_IF_ERROR(callers);
  out.callers = std::move(*callers);
  struct Span {
    int64_t file, start, end;
  };
  std::vector<Span> defs;
  {
    core::Result<CachedStmt> stmt = db.cached("SELECT file_id, start_line, end_line FROM symbols WHERE name = ?1 AND +is_def = 1");
    QUELT_RETURN_IF_ERROR(stmt);
    (*stmt)->bind(1, name);
    QUELT_TRY(each_row(**stmt, [&](const Stmt& s) { defs.push_back({s.column_int(0), s.column_int(1), s.column_int(2)}); }));
  }
  // A name used but not defined in the index still returns its callers, with no callees.
  if (defs.empty()) return out;
  // One statement serves every definition span. `name != ?4` leaves out references to the name
  // itself, such as a recursive call.
  core::Result<CachedStmt> stmt = db.cached(
      "SELECT name, kind, start_line FROM symbols WHERE +is_def = 0 AND file_id = ?1 "
      "AND start_line BETWEEN ?2 AND ?3 AND name != ?4 ORDER BY start_line");
  QUELT_RETURN_IF_ERROR(stmt);
  // Shared by all spans: a callee used in two overloads is listed once, with the line where it was
  // first met.
  std::unordered_set<std::string> seen;
  for (const Span& def : defs) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
    // must come before the binds on each pass.
    QUELT_TRY((*stmt)->reset());
    (*stmt)->bind(1, def.file).bind(2, def.start).bind(3, def.end).bind(4, name);
    QUELT_TRY(each_row(**stmt, [&](const Stmt& s) {
      std::string callee = s.column_text(0);
      // The insert copies the string, which leaves `callee` whole for the move below.
      if (!seen.insert(callee).second) return;
      out.callees.push_back({std::move(callee), s.column_text(1), u32(s.column_int(2))});
    }));
  }
  return out;
}

ordered_json reference_hits_json(const std::vector<ReferenceHit>& hits) {
  return json::array_of(hits, [](const ReferenceHit& h) {
    return ordered_json{{"file", h.file},
                        {"line", h.line},
                        {"kind", h.kind},
                        {"signature", h.signature},
                        {"confidence", h.confidence}};
  });
}

ordered_json call_hierarchy_json(const CallHierarchy& calls) {
  ordered_json out;
  out["callers"] = reference_hits_json(calls.callers);
  out["callees"] = json::array_of(calls.callees, [](const CalleeHit& c) {
    return ordered_json{{"name", c.name}, {"kind", c.kind}, {"line", c.line}};
  });
  return out;
}

// Searches for the trimmed query as one literal phrase and returns the matching lines in whatever
// order FTS5 yields them, since there is no ORDER BY.
core::Result<std::vector<TextHit>> search_text_query(Db& db, const std::string& query, uint32_t limit) {
  const std::string q(core::text::trim(query));
  // The trigram tokenizer indexes runs of three characters, so a shorter query could not match; it
  // is reported as an error instead of an empty result.
  if (core::text::char_count(q) < 3) return core::fail(kTextQueryTooShort);
  // Inside double quotes FTS5 reads words such as AND or a `*` as text rather than operators. A
  // quote in the query is doubled to stay inside the phrase: say "hi" becomes "say ""hi""".
  const std::string phrase = "\"" + core::text::replace_all(q, "\"", "\"\"") + "\"";
  core::Result<CachedStmt> stmt = db.cached("SELECT file, line, content FROM fts WHERE fts MATCH ?1 LIMIT ?2");
  QUELT_RETURN_IF_ERROR(stmt);
  (*stmt)->bind(1, phrase).bind(2, static_cast<int64_t>(clamp_limit(limit, 200)));
  std::vector<TextHit> hits;
  QUELT_TRY(each_row(**stmt, [&](const Stmt& s) {
    // The content is trimmed, so the line's indentation is lost in the hit.
    hits.push_back({s.column_text(0), u32(s.column_int(1)), std::string(core::text::trim(s.column_text(2)))});
  }));
  return hits;
}

// Only imports resolved to an indexed file can match, because the join on resolved_file_id drops
// NULLs. A file appears once for each different module text that it uses to reach the target.
core::Result<std::vector<ImporterHit>> who_imports_query(Db& db, const std::string& path) {
  const std::string p = normalize_query_path(path);
  core::Result<CachedStmt> stmt = db.cached(
      "SELECT DISTINCT f.rel_path, i.module FROM imports i JOIN files f ON f.id = i.file_id "
      "JOIN files t ON t.id = i.resolved_file_id WHERE t.rel_path = ?1 OR t.rel_path LIKE ?2 ORDER BY f.rel_path");
  QUELT_RETURN_IF_ERROR(stmt);
  (*stmt)->bind(1, p).bind(2, "%/" + p);
  std::vector<ImporterHit> hits;
  QUELT_TRY(each_row(**stmt, [&](const Stmt& s) { hits.push_back({s.column_text(0), s.column_text(1)}); }));
  return hits;
}

core::Result<std::vector<ModuleImports>> module_graph_query(Db& db, const std::optional<std::string>& path) {
  // The 5000 in the unfiltered form counts import rows, not files. Only the form with a path has
  // placeholders, so the binds below depend on the same condition.
  core::Result<CachedStmt> stmt =
      path ? db.cached("SELECT f.rel_path, i.module FROM imports i JOIN files f ON f.id = i.file_id "
                        "WHERE f.rel_path = ?1 OR f.rel_path LIKE ?2 ORDER BY f.rel_path, i.module")
           : db.cached("SELECT f.rel_path, i.module FROM imports i JOIN files f ON f.id = i.file_id "
                        "ORDER BY f.rel_path, i.module LIMIT 5000");
  QUELT_RETURN_IF_ERROR(stmt);
  if (path) {
    const std::string p = normalize_query_path(*path);
    (*stmt)->bind(1, p).bind(2, "%/" + p);
  }
  std::vector<ModuleImports> groups;
  QUELT_TRY(each_row(**stmt, [&](const Stmt& s) {
    std::string file = s.column_text(0);
    // Compares only with the last group, which is enough because the rows arrive ordered by path.
    // Without that ORDER BY one file could be split over several groups. Files without imports
    // have no row and so no group.
    if (groups.empty() || groups.back().file != file) groups.push_back({std::move(file), {}});
    groups.back().modules.push_back(s.column_text(1));
  }));
  return groups;
}

core::Result<std::vector<InheritEdge>> inherit_edges_query(Db& db, InheritColumn column, const std::string& name) {
  // A column name cannot be a bound parameter, so it is chosen from two fixed words; the name
  // itself is still bound.
  const char* col = column == InheritColumn::Child ? "child" : "parent";
  core::Result<CachedStmt> stmt = db.cached(std::string("SELECT f.rel_path, i.child, i.parent FROM inherits i JOIN files f "
                                                   "ON f.id = i.file_id WHERE i.") +
                                       col + " = ?1 ORDER BY f.rel_path LIMIT 500");
  QUELT_RETURN_IF_ERROR(stmt);
  (*stmt)->bind(1, name);
  std::vector<InheritEdge> edges;
  QUELT_TRY(each_row(
      **stmt, [&](const Stmt& s) { edges.push_back({s.column_text(0), s.column_text(1), s.column_text(2)}); }));
  return edges;
}

// Goes one level in each direction. For an edge with child B and parent A, asking for B lists it
// under supertypes and asking for A lists it under subtypes; grandparents need another call.
core::Result<TypeHierarchy> type_hierarchy_query(Db& db, const std::string& name) {
  core::Result<std::vector<InheritEdge>> supertypes = inherit_edges_query(db, InheritColumn::Child, name);
  QUELT_RETURN_IF_ERROR(supertypes);
  core::Result<std::vector<InheritEdge>> subtypes = inherit_edges_query(db, InheritColumn::Parent, name);
  QUELT_RETURN_IF_ERROR(subtypes);
  return TypeHierarchy{std::move(*supertypes), std::move(*subtypes)};
}

// The file and symbol totals, the scan time and the issue count fall back to 0 when their lookup
// fails. Only a failure of the issue list at the end fails the whole call.
core::Result<IndexCoverage> index_coverage_query(Db& db) {
  IndexCoverage out;
  const IndexCounts counts = index_counts(db);
  out.files = counts.files;
  out.symbols = counts.definitions;
  if (core::Result<CachedStmt> stmt = db.cached("SELECT value FROM meta WHERE key = 'last_scan_ms'")) {
    core::Result<Step> step = (*stmt)->step();
    if (step && *step == Step::Row) {
      // meta stores its values as text; one that does not parse as an unsigned number reads as 0,
      // the same as a missing row.
      out.lastScanMs = core::args::parse_unsigned((*stmt)->column_text(0), UINT64_MAX).value_or(0);
    }
  }
  if (core::Result<CachedStmt> stmt = db.cached("SELECT COUNT(*) FROM parse_issues")) {
    core::Result<Step> step = (*stmt)->step();
    if (step && *step == Step::Row) out.parseIssueCount = (*stmt)->column_int(0);
  }
  // Lists at most 100 issues while parseIssueCount holds the full number: with 250 issues the
  // count is 250 and the list has 100 entries.
  core::Result<CachedStmt> stmt = db.cached("SELECT rel_path, lang, reason FROM parse_issues ORDER BY rel_path LIMIT 100");
  QUELT_RETURN_IF_ERROR(stmt);
  QUELT_TRY(each_row(**stmt, [&](const Stmt& s) {
    out.parseIssues.push_back({s.column_text(0), s.column_text(1), s.column_text(2)});
  }));
  return out;
}

core::Result<ordered_json> search_text_json(Db& db, const std::string& query, uint32_t limit) {
  core::Result<std::vector<TextHit>> hits = search_text_query(db, query, limit);
  QUELT_RETURN_IF_ERROR(hits);
  return json::array_of(*hits, [](const TextHit& h) {
    return ordered_json{{"file", h.file}, {"line", h.line}, {"content", h.content}};
  });
}

core::Result<ordered_json> who_imports_json(Db& db, const std::string& path) {
  core::Result<std::vector<ImporterHit>> hits = who_imports_query(db, path);
  QUELT_RETURN_IF_ERROR(hits);
  return json::array_of(*hits, [](const ImporterHit& h) { return ordered_json{{"file", h.file}, {"module", h.module}}; });
}

core::Result<ordered_json> module_graph_json(Db& db, const std::optional<std::string>& path) {
  core::Result<std::vector<ModuleImports>> groups = module_graph_query(db, path);
  QUELT_RETURN_IF_ERROR(groups);
  return json::array_of(*groups,
                        [](const ModuleImports& g) { return ordered_json{{"file", g.file}, {"modules", g.modules}}; });
}

core::Result<ordered_json> type_hierarchy_json(Db& db, const std::string& name) {
  core::Result<TypeHierarchy> types = type_hierarchy_query(db, name);
  QUELT_RETURN_IF_ERROR(types);
  // Both directions share one shape, so each edge names its child and parent in full whichever
  // list it is in.
  const auto edges = [](const std::vector<InheritEdge>& list) {
    return json::array_of(list, [](const InheritEdge& e) {
      return ordered_json{{"file", e.file}, {"child", e.child}, {"parent", e.parent}};
    });
  };
  return ordered_json{{"supertypes", edges(types->supertypes)}, {"subtypes", edges(types->subtypes)}};
}

core::Result<ordered_json> index_coverage_json(Db& db) {
  core::Result<IndexCoverage> coverage = index_coverage_query(db);
  QUELT_RETURN_IF_ERROR(coverage);
  ordered_json out;
  out["files"] = coverage->files;
  out["symbols"] = coverage->symbols;
  out["lastScanMs"] = coverage->lastScanMs;
  out["parseIssueCount"] = coverage->parseIssueCount;
  out["parseIssues"] = json::array_of(coverage->parseIssues, [](const ParseIssue& p) {
    return ordered_json{{"file", p.file}, {"lang", p.lang}, {"reason", p.reason}};
  });
  return out;
}

}  // namespace quelt_lib::index
