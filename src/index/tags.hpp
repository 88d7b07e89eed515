// Tag extraction: one source file turned into its definitions and references (through the
// language's tags query), its import specifiers and its inheritance edges, on one parse tree.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct TSParser;
struct TSQueryCursor;

namespace quelt_lib::index {

struct ParsedSymbol {
  std::string name;
  std::string kind;
  std::string signature;
  uint32_t start_line = 0;  // 1-based, inclusive
  uint32_t end_line = 0;
  bool is_def = false;
  bool operator==(const ParsedSymbol&) const = default;
};

struct ParsedFile {
  std::string lang;
  std::vector<ParsedSymbol> symbols;
  std::vector<std::string> imports;  // distinct, in order of first appearance
  std::vector<std::pair<std::string, std::string>> inherits;  // (child, parent), repeats kept
};

// The prepared queries of one language (or the failure to prepare its tags query).
struct LanguageQueries;

// The working state of one thread: its parser and query cursor, and the prepared queries of each
// language met so far. Never shared between threads.
class TagContext {
 public:
  TagContext();
  ~TagContext();
  TagContext(const TagContext&) = delete;
  TagContext& operator=(const TagContext&) = delete;

  // nullptr when the language's tags query cannot be prepared (remembered: tried once).
  const LanguageQueries* queries_for(std::string_view language);
  TSParser* parser() { return parser_; }
  TSQueryCursor* cursor() { return cursor_; }

 private:
  TSParser* parser_;
  TSQueryCursor* cursor_;
  std::map<std::string, std::unique_ptr<LanguageQueries>, std::less<>> cache_;
};

// nullopt when the extension has no language or its tags query cannot be prepared.
std::optional<ParsedFile> parse_file_tags(TagContext& context, std::string_view extension, std::string_view source);

// The head of a definition's text as its signature (at most 400 bytes).
std::string definition_signature(std::string_view language, std::string_view text);

// Why `query` cannot serve as the language's tags query, or nullopt when it can.
std::optional<std::string> tags_query_problem(std::string_view language, std::string_view query);

// The tags that `query` (in place of the language's own) finds in `source`; nullopt when it
// cannot be prepared. For trying a query out.
std::optional<std::vector<ParsedSymbol>> tags_with_query(TagContext& context, std::string_view language,
                                                         std::string_view query, std::string_view source);

}  // namespace quelt_lib::index
