/*
 * Builds a text summary of an indexed project for given scope paths and a goal, within a token
 * budget. build_context_pack resolves the scope to indexed files, then appends their symbol
 * outline, their import relations, and the definitions that match words of the goal. The sections
 * share one Build, which counts the cost; the first refused line sets `truncated`, and no later
 * section starts. The `included` set links them: the outline fills it, the boundary section reads
 * it and the hits add to it. Failed queries are skipped, so index trouble gives a thinner or empty
 * pack instead of an error.
 */
#include "index/context_pack.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <tuple>

#include "core/text.hpp"
#include "index/index_queries.hpp"
#include "index/index_rpc.hpp"

namespace quelt_lib::index {

namespace {

constexpr size_t kMaxScopeFiles = 24;
// Counted per file. Symbols past this cap are left out without setting `truncated`, which reports
// the token budget alone.
constexpr size_t kMaxOutline = 40;
constexpr size_t kMaxImporters = 5;
constexpr size_t kMaxModules = 6;
constexpr size_t kMaxKeywords = 8;
constexpr uint32_t kHitsPerKeyword = 5;
constexpr size_t kMaxHitLines = 24;
constexpr size_t kSignatureChars = 110;

// Entries must be lower case, because push_goal_keyword lowers a token before looking it up here.
// Adding a word means raising the array size too.
constexpr std::array<std::string_view, 36> kGoalStopWords = {
    "the",   "and",    "for",  "with",   "from",     "that",  "this",      "into", "when",
    "then",  "true",   "false", "null",  "none",     "some",  "self",      "pub",  "const",
    "let",   "var",    "async", "await", "return",   "struct", "enum",     "impl", "function",
    "class", "interface", "type", "import", "export", "test", "tests", "file", "files"};

constexpr const char* kOutlineHeader = "【范围内符号大纲】";
// The leading newline leaves a blank line between sections; if this header comes first in the
// pack, the final trim removes it.
constexpr const char* kBoundaryHeader = "\n【依赖边界】";
constexpr const char* kHitsHeader = "\n【目标关键词命中定义】";

// `used` is the estimated cost of the lines already in `buffer`. Once add() returns false the
// section stops, since a shorter line could still fit and leave a gap.
struct Build {
  std::string buffer;
  uint64_t used = 0;
  bool truncated = false;
  bool add(std::string_view line) { return append_pack_line(kPackBudget, buffer, used, truncated, line); }
};

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

std::vector<std::string> sorted_unique(std::vector<std::string> items, size_t keep) {
  std::sort(items.begin(), items.end());
  // std::unique drops only neighbouring duplicates, hence the sort before it. Cutting comes last
  // so that duplicates take no places: b, a, b with keep 2 gives a, b.
  items.erase(std::unique(items.begin(), items.end()), items.end());
  if (items.size() > keep) items.resize(keep);
  return items;
}

// Trimmed, "\" as "/", leading "./" removed; nullopt for an entry that could leave the project.
std::optional<std::string> clean_scope_entry(std::string_view raw) {
  std::string entry(core::text::trim(raw));
  // Runs before the checks below, so "..\x" is refused just like "../x".
  std::replace(entry.begin(), entry.end(), '\\', '/');
  while (entry.rfind("./", 0) == 0) entry.erase(0, 2);
  if (entry.empty() || entry[0] == '/') return std::nullopt;
  size_t start = 0;
  for (;;) {
    size_t slash = entry.find('/', start);
    std::string_view segment = std::string_view(entry).substr(start, slash == std::string::npos ? slash : slash - start);
    // Whole segments are compared: "a/../b" is refused while "a..b/c" passes.
    if (segment == "..") return std::nullopt;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return entry;
}

// Folder entries ("src/") take paths below in path order; file entries the file and files of that
// name in subfolders, shortest first. The entry is a LIKE pattern as written.
std::set<std::string> scope_files(core::sqlite::Db& conn, const std::vector<std::string>& scope) {
  // The set merges overlapping entries and fixes the outline's order as path order, whatever the
  // order of the scope.
  std::set<std::string> files;
  for (const std::string& raw : scope) {
    if (files.size() >= kMaxScopeFiles) break;
    std::optional<std::string> entry = clean_scope_entry(raw);
    if (!entry) continue;
    const bool folder = entry->back() == '/';
    core::Result<core::sqlite::Stmt> stmt = conn.prepare(
        folder ? "SELECT rel_path FROM files WHERE rel_path LIKE ?1 ORDER BY rel_path LIMIT ?2"
               : "SELECT rel_path FROM files WHERE rel_path = ?1 OR rel_path LIKE ?2 ORDER BY length(rel_path) LIMIT 4");
    if (!stmt) continue;
    if (folder) {
      stmt->bind(1, *entry + "%").bind(2, static_cast<int64_t>(kMaxScopeFiles - files.size()));
    } else {
      // The slash ties the match to a whole name: "a.cpp" finds "src/a.cpp" but not "data.cpp". An
      // exact match is the shortest, so it survives the limit of 4.
      stmt->bind(1, *entry).bind(2, "%/" + *entry);
    }
    while (files.size() < kMaxScopeFiles) {
      core::Result<core::sqlite::Step> step = stmt->step();
      if (!step || *step == core::sqlite::Step::Done) break;
      if (stmt->column_is_null(0)) continue;
      files.insert(stmt->column_text(0));
    }
  }
  return files;
}

std::string definition_suffix(const SymbolHit& hit) {
  std::string sig = normalize_pack_signature(hit.signature);
  return sig.empty() ? std::string() : ": " + sig;
}

void outline_section(core::sqlite::Db& conn, const std::set<std::string>& scope, Build& b,
                     std::set<std::string>& included, uint64_t& symbols) {
  if (!b.add(kOutlineHeader)) return;
  for (const std::string& file : scope) {
    core::Result<std::vector<SymbolHit>> outline = file_outline_query(conn, file);
    if (!outline || outline->empty()) continue;
    if (!b.add("## " + file)) return;
    // Recorded as soon as the heading fits, so a file counts as included even if the budget cuts
    // off its symbols.
    included.insert(file);
    for (size_t i = 0; i < outline->size() && i < kMaxOutline; ++i) {
      const SymbolHit& d = (*outline)[i];
      std::string line = "- " + d.kind + " " + d.name + " (L" + std::to_string(d.line) + "-L" +
                         std::to_string(d.endLine) + ")" + definition_suffix(d);
      if (!b.add(line)) return;
      ++symbols;
    }
  }
}

void boundary_section(core::sqlite::Db& conn, const std::set<std::string>& included, Build& b) {
  // Lines are gathered first so that the header is written only when at least one follows it.
  std::vector<std::string> pending;
  for (const std::string& file : included) {
    if (core::Result<std::vector<ImporterHit>> importers = who_imports_query(conn, file)) {
      std::vector<std::string> paths;
      for (const ImporterHit& h : *importers) paths.push_back(h.file);
      paths = sorted_unique(std::move(paths), kMaxImporters);
      if (!paths.empty()) pending.push_back("- " + file + " <- 被引用: " + join(paths));
    }
    if (core::Result<std::vector<ModuleImports>> graph = module_graph_query(conn, file)) {
      std::vector<std::string> modules;
      for (const ModuleImports& m : *graph) modules.insert(modules.end(), m.modules.begin(), m.modules.end());
      modules = sorted_unique(std::move(modules), kMaxModules);
      if (!modules.empty()) pending.push_back("- " + file + " -> 导入: " + join(modules));
    }
  }
  if (pending.empty() || !b.add(kBoundaryHeader)) return;
  for (const std::string& line : pending) {
    if (!b.add(line)) return;
  }
}

void hits_section(core::sqlite::Db& conn, std::string_view goal, Build& b, std::set<std::string>& included,
                  uint64_t& symbols) {
  std::vector<std::string> keywords = goal_keywords(goal);
  if (keywords.empty()) return;
  std::vector<SymbolHit> kept;
  std::set<std::tuple<std::string, std::string, uint32_t>> seen;
  for (const std::string& keyword : keywords) {
    core::Result<std::vector<SymbolHit>> hits = search_symbols_query(conn, keyword, std::nullopt, kHitsPerKeyword);
    if (!hits) continue;
    for (SymbolHit& hit : *hits) {
      // Two keywords can find the same definition, so file, name and line decide whether it is
      // new. The key copies its strings before the hit is moved away.
      if (seen.emplace(hit.file, hit.name, hit.line).second) kept.push_back(std::move(hit));
    }
  }
  if (kept.empty() || !b.add(kHitsHeader)) return;
  for (size_t i = 0; i < kept.size() && i < kMaxHitLines; ++i) {
    const SymbolHit& h = kept[i];
    std::string line = "- " + h.file + ":" + std::to_string(h.line) + " " + h.kind + " " + h.name + definition_suffix(h);
    if (!b.add(line)) return;
    // Files outside the scope count as included too, but get no import lines because that section
    // has already run. A symbol that was also in the outline is counted again.
    included.insert(h.file);
    ++symbols;
  }
}

}  // namespace

// Splits on everything except ASCII letters, digits and "_", keeping the order of the goal: "Fix
// the parse_file bug" gives Fix, parse_file and bug. Runs of separators flush empty tokens, which
// push_goal_keyword rejects by length.
std::vector<std::string> goal_keywords(std::string_view goal) {
  std::set<std::string> seen;
  std::vector<std::string> keywords;
  std::string token;
  auto flush = [&] {
    push_goal_keyword(token, seen, keywords);
    token.clear();
  };
  for (char c : goal) {
    if (keywords.size() >= kMaxKeywords) break;
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (word) {
      token += c;
    } else {
      flush();  // every byte of a non-ASCII character ends the token too
    }
  }
  // The last word has no separator after it and would be lost without this.
  if (keywords.size() < kMaxKeywords) flush();
  return keywords;
}

uint64_t estimate_pack_tokens(std::string_view text) {
  uint64_t ascii = 0, other = 0;
  for (char32_t cp : core::text::code_points(text)) (cp < 0x80 ? ascii : other)++;
  // Four ASCII characters count as one token and three others as two, each group rounded up. Five
  // ASCII characters give 2, and three Chinese characters also give 2.
  return (ascii + 3) / 4 + (2 * other + 2) / 3;
}

bool append_pack_line(uint64_t budget, std::string& buffer, uint64_t& used, bool& truncated, std::string_view line) {
  // The extra 1 pays for the newline. A line that lands exactly on the budget still fits, and a
  // refused one leaves `buffer` and `used` unchanged.
  const uint64_t cost = estimate_pack_tokens(line) + 1;
  if (used + cost > budget) {
    truncated = true;
    return false;
  }
  buffer.append(line);
  buffer += '\n';
  used += cost;
  return true;
}

std::string normalize_pack_signature(std::string_view signature) {
  std::string collapsed = core::text::collapse_white_space(signature);
  if (core::text::char_count(collapsed) <= kSignatureChars) return collapsed;
  // 107 characters plus the three dots make exactly the 110 allowed.
  return core::text::truncate_chars(collapsed, kSignatureChars - 3) + "...";
}

void push_goal_keyword(std::string_view token, std::set<std::string>& seen, std::vector<std::string>& keywords) {
  // Tokens outside 3 to 48 bytes are dropped, and so are those without a letter, such as "2024".
  if (token.size() < 3 || token.size() > 48) return;
  if (std::none_of(token.begin(), token.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); })) {
    return;
  }
  std::string lower = core::text::ascii_lower(token);
  if (std::find(kGoalStopWords.begin(), kGoalStopWords.end(), lower) != kGoalStopWords.end()) return;
  // Duplicates are found by the lower-case form, but the first spelling is kept: "Parser" then
  // "parser" yields just "Parser".
  if (!seen.insert(lower).second) return;
  keywords.emplace_back(token);
}

ContextPack build_context_pack(core::sqlite::Db& conn, const std::vector<std::string>& scope, const std::string& goal) {
  const auto start = std::chrono::steady_clock::now();
  Build b;
  std::set<std::string> included;
  uint64_t symbols = 0;
  const std::set<std::string> files = scope_files(conn, scope);
  if (!files.empty()) outline_section(conn, files, b, included, symbols);
  if (!b.truncated && !included.empty()) boundary_section(conn, included, b);
  if (!b.truncated) hits_section(conn, goal, b, included, symbols);

  ContextPack pack;
  pack.text = std::string(core::text::trim(b.buffer));
  // Estimated again on the trimmed text, so it can differ from the running total in `used`, which
  // rounds up line by line.
  pack.estimatedTokens = estimate_pack_tokens(pack.text);
  pack.elapsedMs = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  pack.filesIncluded = included.size();
  pack.symbolsIncluded = symbols;
  pack.truncated = b.truncated;
  return pack;
}

ContextPack context_pack_for_project(const std::string& projectPath, const std::vector<std::string>& scope,
                                     const std::string& goal) {
  core::Result<core::sqlite::Db> conn = open_index_db_readonly(index_db_path(core::text::from_utf8_lossy(projectPath)));
  // An index that cannot be opened gives an empty pack, which the caller cannot tell apart from
  // one without matches.
  if (!conn) return ContextPack{};
  return build_context_pack(*conn, scope, goal);
}

core::json::ordered_json context_pack_json(const ContextPack& pack) {
  core::json::ordered_json j = core::json::ordered_json::object();
  j["text"] = pack.text;
  j["estimatedTokens"] = pack.estimatedTokens;
  j["elapsedMs"] = pack.elapsedMs;
  j["filesIncluded"] = pack.filesIncluded;
  j["symbolsIncluded"] = pack.symbolsIncluded;
  j["truncated"] = pack.truncated;
  return j;
}

}  // namespace quelt_lib::index
