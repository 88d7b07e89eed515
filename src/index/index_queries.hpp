// The read-only lookups behind the index tools of `quelt-index`: symbols, references and calls,
// source lines, imports, inheritance and coverage. Each takes the project's index connection
// first and answers with its rows or SQLite's message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/sqlite.hpp"

namespace quelt_lib::index {

// This and the next three stand in for the source text of a snippet; they are ordinary strings in
// "source", not errors. This one also covers a path that is not a regular file.
inline constexpr const char* kSourceMissing = "<源文件不存在或无法访问>";
inline constexpr const char* kSourceTooLarge = "<源文件过大，未读取>";
// Also the answer for any read failure other than a non-regular or an oversized file.
inline constexpr const char* kSourceNotText = "<源文件非文本或读取失败>";
inline constexpr const char* kSourceLineOutOfRange = "<行号超出文件范围>";
// A prefix: symbol_source_query appends the name that was asked for.
inline constexpr const char* kDefinitionNotFound = "未找到定义: ";
inline constexpr const char* kTextQueryTooShort = "全文检索关键词至少 3 个字符（trigram 限制）";
// 4 << 20 is 4194304 bytes, or 4 MiB. It bounds each read of a file for a snippet.
inline constexpr uint64_t kSourceFileLimit = uint64_t(4) << 20;

// One symbol row joined with its file's path. Lines count from 1 and endLine is included in the
// range.
struct SymbolHit {
  std::string file;
  std::string name;
  std::string kind;
  std::string signature;
  uint32_t line = 0;
  uint32_t endLine = 0;
};

// A use of a name. "high" means that its file imports a file which defines the name; the name
// match alone gives "low".
struct ReferenceHit {
  std::string file;
  std::string kind;
  std::string signature;
  std::string confidence;  // "high" or "low"
  uint32_t line = 0;
};

// `line` is the first place the callee was met, not the only one; the file is not recorded.
struct CalleeHit {
  std::string name;
  std::string kind;
  uint32_t line = 0;
};

struct CallHierarchy {
  std::vector<ReferenceHit> callers;
  std::vector<CalleeHit> callees;
};

// One matching line of the full-text table, with its surrounding whitespace trimmed.
struct TextHit {
  std::string file;
  uint32_t line = 0;
  std::string content;
};

// `module` is the import as recorded for the importing file, not the path it resolved to.
struct ImporterHit {
  std::string file;
  std::string module;
};

// The imports of one file, sorted by module text; repeated imports are kept.
struct ModuleImports {
  std::string file;
  std::vector<std::string> modules;
};

// One inheritance relation by name only. `file` is where it was recorded; neither name is tied to
// a symbol row.
struct InheritEdge {
  std::string file;
  std::string child;
  std::string parent;
};

struct TypeHierarchy {
  std::vector<InheritEdge> supertypes;
  std::vector<InheritEdge> subtypes;
};

struct ParseIssue {
  std::string file;
  std::string lang;
  std::string reason;
};

// The zeros double as "unknown": a lookup that fails leaves its field at 0. parseIssueCount can
// exceed the size of parseIssues, which is capped.
struct IndexCoverage {
  uint64_t files = 0;
  uint64_t symbols = 0;
  uint64_t lastScanMs = 0;
  int64_t parseIssueCount = 0;
  std::vector<ParseIssue> parseIssues;
};

// `%`, `_` and `\` each get a `\` in front.
std::string escape_like_pattern(std::string_view text);
// Leading "./" removed repeatedly, then every backslash turned into "/".
std::string normalize_query_path(std::string_view path);

// search_symbols' row limit: 1 for 0, at most 500.
inline uint32_t search_symbols_limit(uint32_t limit) { return limit == 0 ? 1 : (limit < 500 ? limit : 500); }
// A substring search, best matches first; `limit` passes through search_symbols_limit.
core::Result<std::vector<SymbolHit>> search_symbols_query(core::sqlite::Db& db, const std::string& query,
                                                          const std::optional<std::string>& kind, uint32_t limit);
// The row of symbol `id` as the definition lookups read it (nullopt when there is none).
core::Result<std::optional<SymbolHit>> definition_by_id(core::sqlite::Db& db, int64_t id);
// At most 100 definitions with exactly this name. No match gives an empty vector, not an error.
core::Result<std::vector<SymbolHit>> goto_definition_query(core::sqlite::Db& db, const std::string& name,
                                                           const std::optional<std::string>& kind);
// Up to 1000 definitions by start line, from every file whose path equals `path` or ends in it
// after a slash.
core::Result<std::vector<SymbolHit>> file_outline_query(core::sqlite::Db& db, const std::string& path);
// An array of {file, startLine, endLine, kind, source}, or {"error": "未找到定义: <name>"}.
core::Result<core::json::ordered_json> symbol_source_query(core::sqlite::Db& db, const std::string& projectRoot,
                                                           const std::string& name,
                                                           const std::optional<std::string>& kind,
                                                           const std::optional<std::string>& path);
core::json::ordered_json symbol_hits_json(const std::vector<SymbolHit>& hits);

// `limit` is held to 1..500 and applied after sorting, so "high" hits are kept ahead of "low"
// ones.
core::Result<std::vector<ReferenceHit>> find_references_query(core::sqlite::Db& db, const std::string& name,
                                                              uint32_t limit);
core::Result<CallHierarchy> call_hierarchy_query(core::sqlite::Db& db, const std::string& name);
core::json::ordered_json reference_hits_json(const std::vector<ReferenceHit>& hits);
core::json::ordered_json call_hierarchy_json(const CallHierarchy& calls);

// Fails with kTextQueryTooShort for fewer than three characters after trimming; `limit` is held to
// 1..200.
core::Result<std::vector<TextHit>> search_text_query(core::sqlite::Db& db, const std::string& query, uint32_t limit);
core::Result<std::vector<ImporterHit>> who_imports_query(core::sqlite::Db& db, const std::string& path);
// Without a path, covers the whole index up to 5000 import rows.
core::Result<std::vector<ModuleImports>> module_graph_query(core::sqlite::Db& db,
                                                            const std::optional<std::string>& path);
// Names the column that is compared with the given name, not the one being looked for: Child finds
// the parents of a type, Parent finds its children.
enum class InheritColumn { Child, Parent };
core::Result<std::vector<InheritEdge>> inherit_edges_query(core::sqlite::Db& db, InheritColumn column,
                                                           const std::string& name);
// Direct relations only, at most 500 in each direction.
core::Result<TypeHierarchy> type_hierarchy_query(core::sqlite::Db& db, const std::string& name);
core::Result<IndexCoverage> index_coverage_query(core::sqlite::Db& db);

// The tool results of the lookups above as JSON.
core::Result<core::json::ordered_json> search_text_json(core::sqlite::Db& db, const std::string& query,
                                                        uint32_t limit);
core::Result<core::json::ordered_json> who_imports_json(core::sqlite::Db& db, const std::string& path);
core::Result<core::json::ordered_json> module_graph_json(core::sqlite::Db& db, const std::optional<std::string>& path);
core::Result<core::json::ordered_json> type_hierarchy_json(core::sqlite::Db& db, const std::string& name);
// Unlike the other lists here, gives one object: the totals plus a "parseIssues" array.
core::Result<core::json::ordered_json> index_coverage_json(core::sqlite::Db& db);

}  // namespace quelt_lib::index
