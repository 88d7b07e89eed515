/*
 * Turns source text into symbols, imports and inheritance pairs by running tree-sitter queries
 * over its syntax tree. A TagContext compiles a language's queries on first use and keeps them,
 * together with one parser and one cursor that calls reuse, so a context serves one call at a
 * time. parse_file_tags parses once and, when the three queries could be joined, sends each match
 * by its pattern number to the collector, the imports or the pairs; otherwise it makes separate
 * passes over the same tree. Matches get that far only after their text predicates pass.
 */
#include "index/tags.hpp"

#include <re2/re2.h>
#include <tree_sitter/api.h>

#include <algorithm>

#include "core/text.hpp"
#include "index/languages.hpp"

namespace quelt_lib::index {

namespace {

constexpr size_t kLineTextMax = 180;
constexpr size_t kReferenceSignatureMax = 200;
constexpr size_t kDefinitionSignatureMax = 400;
// Real capture ids do not reach this value, so comparing an id with it is false when a query lacks
// the capture.
constexpr uint32_t kNoCapture = UINT32_MAX;

struct QueryDeleter {
  void operator()(TSQuery* q) const { ts_query_delete(q); }
};
struct TreeDeleter {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};
using QueryPtr = std::unique_ptr<TSQuery, QueryDeleter>;
using TreePtr = std::unique_ptr<TSTree, TreeDeleter>;

// The text predicates that the runtime leaves to its caller.
struct TextPredicate {
  enum class Op { EqString, EqCapture, Match, AnyOf };
  Op op = Op::EqString;
  uint32_t capture = kNoCapture;
  uint32_t other = kNoCapture;  // EqCapture
  std::string value;             // EqString
  std::shared_ptr<RE2> regex;    // Match
  std::vector<std::string> values;  // AnyOf
  // False for the not- forms, which want the test to fail.
  bool positive = true;
  bool all = true;  // every node of the capture must pass ("eq?"), else any one ("any-eq?")
};

// A match's pattern_index selects its predicates, so the outer vector has an entry for each
// pattern, if only an empty one.
struct PreparedQuery {
  QueryPtr query;
  std::vector<std::vector<TextPredicate>> predicates;  // per pattern
};

std::string_view capture_name(const TSQuery* q, uint32_t id) {
  uint32_t len = 0;
  const char* s = ts_query_capture_name_for_id(q, id, &len);
  return {s, len};
}

std::string_view string_value(const TSQuery* q, uint32_t id) {
  uint32_t len = 0;
  const char* s = ts_query_string_value_for_id(q, id, &len);
  return {s, len};
}

// Compiles `text` and reads its predicates; a text predicate of the wrong shape or a regular
// expression that does not compile fails as the query would. Other predicates (#set!, #is?,
// #is-not?, #strip!, #select-adjacent!...) only shape what the index does not use.
std::optional<PreparedQuery> prepare_query(const TSLanguage* language, std::string_view text, std::string* why) {
  uint32_t offset = 0;
  TSQueryError error = TSQueryErrorNone;
  QueryPtr query(ts_query_new(language, text.data(), static_cast<uint32_t>(text.size()), &offset, &error));
  if (!query) {
    if (why) *why = "query error " + std::to_string(error) + " at byte " + std::to_string(offset);
    return std::nullopt;
  }
  PreparedQuery out;
  uint32_t patterns = ts_query_pattern_count(query.get());
  out.predicates.resize(patterns);
  for (uint32_t p = 0; p < patterns; ++p) {
    uint32_t count = 0;
    const TSQueryPredicateStep* steps = ts_query_predicates_for_pattern(query.get(), p, &count);
    // The steps of a pattern lie in one flat array, each predicate closed by a Done step. For
    // (#eq? @name "x") they are string, capture, string, Done: end is 3, nargs is 2, and the next
    // predicate starts at 4.
    for (uint32_t i = 0; i < count;) {
      uint32_t end = i;
      while (end < count && steps[end].type != TSQueryPredicateStepTypeDone) ++end;
      auto bad = [&](const std::string& reason) {
        if (why) *why = reason + " in pattern " + std::to_string(p);
        return std::nullopt;
      };
      if (end == i || steps[i].type != TSQueryPredicateStepTypeString) return bad("predicate without operator");
      std::string_view op = string_value(query.get(), steps[i].value_id);
      const TSQueryPredicateStep* args = steps + i + 1;
      uint32_t nargs = end - i - 1;
      // Moved on before the operator is looked at, so that the continue for an unused predicate
      // cannot loop for ever.
      i = end + 1;
      TextPredicate pred;
      // The prefix sets two flags: not- clears positive and any- clears all. So any-not-eq? with a
      // string passes when one node differs from it.
      if (op == "eq?" || op == "not-eq?" || op == "any-eq?" || op == "any-not-eq?") {
        if (nargs != 2 || args[0].type != TSQueryPredicateStepTypeCapture) return bad("malformed #" + std::string(op));
        pred.positive = op == "eq?" || op == "any-eq?";
        pred.all = op == "eq?" || op == "not-eq?";
        pred.capture = args[0].value_id;
        if (args[1].type == TSQueryPredicateStepTypeCapture) {
          pred.op = TextPredicate::Op::EqCapture;
          pred.other = args[1].value_id;
        } else {
          pred.op = TextPredicate::Op::EqString;
          pred.value = std::string(string_value(query.get(), args[1].value_id));
        }
      } else if (op == "match?" || op == "not-match?" || op == "any-match?" || op == "any-not-match?") {
        if (nargs != 2 || args[0].type != TSQueryPredicateStepTypeCapture ||
            args[1].type != TSQueryPredicateStepTypeString) {
          return bad("malformed #" + std::string(op));
        }
        pred.op = TextPredicate::Op::Match;
        pred.positive = op == "match?" || op == "any-match?";
        pred.all = op == "match?" || op == "not-match?";
        pred.capture = args[0].value_id;
        RE2::Options options;
        options.set_log_errors(false);
        pred.regex = std::make_shared<RE2>(std::string(string_value(query.get(), args[1].value_id)), options);
        if (!pred.regex->ok()) return bad("bad regular expression: " + pred.regex->error());
      } else if (op == "any-of?" || op == "not-any-of?") {
        // A list without strings is accepted: any-of? then passes only if the match has no such
        // capture, while not-any-of? passes whatever the text.
        if (nargs < 1 || args[0].type != TSQueryPredicateStepTypeCapture) return bad("malformed #" + std::string(op));
        pred.op = TextPredicate::Op::AnyOf;
        pred.positive = op == "any-of?";
        pred.capture = args[0].value_id;
        for (uint32_t a = 1; a < nargs; ++a) {
          if (args[a].type != TSQueryPredicateStepTypeString) return bad("malformed #" + std::string(op));
          pred.values.emplace_back(string_value(query.get(), args[a].value_id));
        }
      } else {
        continue;
      }
      out.predicates[p].push_back(std::move(pred));
    }
  }
  out.query = std::move(query);
  return out;
}

// Offsets are clamped to the source, so substr cannot throw, and an end before the start gives
// empty text.
std::string_view node_text(std::string_view source, TSNode node) {
  uint32_t start = std::min<uint32_t>(ts_node_start_byte(node), source.size());
  uint32_t end = std::clamp<uint32_t>(ts_node_end_byte(node), start, source.size());
  return source.substr(start, end - start);
}

// The predicates of the pattern must hold together. A capture can have several nodes in one match,
// or none when it is optional; the nodes lambda gathers their texts in capture order.
bool satisfies(const PreparedQuery& q, const TSQueryMatch& m, std::string_view source) {
  auto nodes = [&](uint32_t capture) {
    std::vector<std::string_view> texts;
    for (uint16_t c = 0; c < m.capture_count; ++c) {
      if (m.captures[c].index == capture) texts.push_back(node_text(source, m.captures[c].node));
    }
    return texts;
  };
  for (const TextPredicate& p : q.predicates[m.pattern_index]) {
    std::vector<std::string_view> texts = nodes(p.capture);
    if (p.op == TextPredicate::Op::EqCapture) {
      // Pairs in order: "eq?" needs every pair equal, "any-eq?" one; unpaired nodes fail both.
      std::vector<std::string_view> others = nodes(p.other);
      size_t n = std::min(texts.size(), others.size());
      bool decided = false;
      for (size_t i = 0; i < n && !decided; ++i) {
        bool equal = texts[i] == others[i];
        if (equal != p.positive && p.all) return false;
        if (equal == p.positive && !p.all) decided = true;
      }
      if (!decided && texts.size() != others.size()) return false;
      continue;
    }
    auto test = [&](std::string_view text) {
      switch (p.op) {
        case TextPredicate::Op::EqString: return text == p.value;
        case TextPredicate::Op::Match:
          // A match anywhere in the text counts, unless the pattern has its own anchors.
          return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *p.regex);
        default: return std::find(p.values.begin(), p.values.end(), text) != p.values.end();
      }
    };
    // Without a node for the capture these forms pass, as there is nothing to refuse; the any-
    // forms below need one passing node and so fail.
    if (p.op == TextPredicate::Op::AnyOf || p.all) {
      for (std::string_view t : texts) {
        if (test(t) != p.positive) return false;
      }
    } else {
      bool any = false;
      for (std::string_view t : texts) any = any || test(t) == p.positive;
      if (!any) return false;
    }
  }
  return true;
}

// Runs `q` over the tree and calls `each` for every match that passes its text predicates.
template <class Each>
void for_each_match(TSQueryCursor* cursor, const PreparedQuery& q, TSNode root, std::string_view source, Each each) {
  // The match's captures belong to the cursor and last until its next step, so the callback must
  // copy what it wants to keep.
  ts_query_cursor_exec(cursor, q.query.get(), root);
  TSQueryMatch m;
  while (ts_query_cursor_next_match(cursor, &m)) {
    if (satisfies(q, m, source)) each(m);
  }
}

struct CaptureKind {
  std::string kind;
  bool is_def = false;
};

// name and ignore keep kNoCapture when the query has no such capture. A kinds entry is empty for
// captures that do not mark a tag.
struct TagQuery {
  PreparedQuery prepared;
  uint32_t name = kNoCapture;
  uint32_t ignore = kNoCapture;
  std::vector<std::optional<CaptureKind>> kinds;  // per capture id
};

// The capture names a tags query may use; any other fails the configuration.
std::optional<TagQuery> prepare_tags(const TSLanguage* language, std::string_view text, std::string* why) {
  // The locals query is empty: nothing is ever local, so "#is-not? local" always passes.
  std::optional<PreparedQuery> prepared = prepare_query(language, text, why);
  if (!prepared) return std::nullopt;
  TagQuery out{std::move(*prepared), kNoCapture, kNoCapture, {}};
  const TSQuery* q = out.prepared.query.get();
  uint32_t captures = ts_query_capture_count(q);
  out.kinds.resize(captures);
  for (uint32_t i = 0; i < captures; ++i) {
    std::string_view name = capture_name(q, i);
    if (name == "name") {
      out.name = i;
    } else if (name == "ignore") {
      out.ignore = i;
    } else if (name == "doc" || name == "local.scope" || name == "local.definition" || name == "local.reference" ||
               name.empty()) {
      continue;
    } else if (name.starts_with("definition.")) {
      // definition.function becomes kind function with is_def true; 11 and 10 are the lengths of
      // the two prefixes.
      out.kinds[i] = CaptureKind{std::string(name.substr(11)), true};
    } else if (name.starts_with("reference.")) {
      out.kinds[i] = CaptureKind{std::string(name.substr(10)), false};
    } else {
      if (why) *why = "capture @" + std::string(name) + " is not a tag capture";
      return std::nullopt;
    }
  }
  return out;
}

// Holds byte offsets into the source, with exclusive ends; kind points into the TagQuery, which
// must outlive the tag.
struct Tag {
  uint32_t name_start = 0, name_end = 0;
  uint32_t start = 0, end = 0;  // the tagged node together with its name
  uint32_t last = 0;            // where the definition ends: past `end` when only its head is tagged
  uint32_t line_start = 0, line_end = 0;
  const CaptureKind* kind = nullptr;  // nullptr: an @ignore slot, never listed
};

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The source line that holds the name, without leading and trailing whitespace, at most 180 bytes
// (cut at the last whole character when no line break comes first).
std::pair<uint32_t, uint32_t> line_range(std::string_view text, uint32_t name_start, uint32_t column) {
  // Stepping back by the column gives the line's first byte: a name at byte 50, column 10, has its
  // line start at 40.
  uint32_t start = name_start - std::min(name_start, column);
  while (start < text.size() && is_ascii_space(text[start])) ++start;
  size_t max = std::min(kLineTextMax, text.size() - start);
  std::string_view after = text.substr(start, max);
  size_t len = after.find('\n');
  if (len == std::string_view::npos) {
    // A cut at 180 bytes can fall inside a character, so bytes are dropped until the rest is valid
    // UTF-8.
    len = max;
    while (len > 0 && !core::text::is_valid_utf8(after.substr(0, len))) --len;
  }
  uint32_t end = start + static_cast<uint32_t>(len);
  while (end > start && is_ascii_space(text[end - 1])) --end;
  return {start, end};
}

// The C and C++ queries tag a function's declarator, its first line only; its definition goes on
// to the end of the body that holds that declarator.
uint32_t definition_end(TSNode tagged) {
  // 0 means no later end, as emit takes the larger of end and last. For int *f() { } the climb
  // goes from function_declarator over pointer_declarator to function_definition; for int f(); it
  // meets a declaration and stops.
  if (std::string_view(ts_node_type(tagged)) != "function_declarator") return 0;
  for (TSNode up = ts_node_parent(tagged); !ts_node_is_null(up); up = ts_node_parent(up)) {
    const std::string_view type = ts_node_type(up);
    if (type == "function_definition") return ts_node_end_byte(up);
    if (!type.ends_with("_declarator")) return 0;  // a prototype or a field: no body
  }
  return 0;
}

class LineTable {
 public:
  explicit LineTable(std::string_view source) {
    starts_.push_back(0);
    for (size_t i = 0; i < source.size(); ++i) {
      if (source[i] == '\n') starts_.push_back(static_cast<uint32_t>(i + 1));
    }
  }
  uint32_t line_of(uint32_t offset) const {
    return static_cast<uint32_t>(std::upper_bound(starts_.begin(), starts_.end(), offset) - starts_.begin());
  }

 private:
  std::vector<uint32_t> starts_;
};

// The tags of one file, fed the tag query's matches in the order the cursor gives them. One tag
// per name range, kept sorted by (name end, name start); of two patterns that tag the same range
// the lower one wins. A tag leaves the queue once a later one starts past its name.
class TagCollector {
 public:
  // The collector holds references and views: the query, the source and the output must outlive
  // it.
  TagCollector(const TagQuery& tq, std::string_view language, std::string_view source, std::vector<ParsedSymbol>& out)
      : tq_(tq), language_(language), source_(source), lines_(source), out_(out) {}

  // Makes a tag or an ignore slot out of a match and queues it. When several captures of a match
  // carry a kind, the last one counts.
  void add(const TSQueryMatch& m) {
    release_ready();
    std::optional<TSNode> name_node;
    std::optional<TSNode> tag_node;
    const CaptureKind* kind = nullptr;
    bool ignored = false;
    for (uint16_t c = 0; c < m.capture_count; ++c) {
      uint32_t index = m.captures[c].index;
      // The ignored node stands in as the name, so that its slot takes up that name range.
      if (index == tq_.ignore) {
        ignored = true;
        name_node = m.captures[c].node;
      }
      if (index == tq_.name) name_node = m.captures[c].node;
      if (index < tq_.kinds.size() && tq_.kinds[index]) {
        tag_node = m.captures[c].node;
        kind = &*tq_.kinds[index];
      }
    }
    if (!name_node) return;
    Tag tag;
    tag.name_start = ts_node_start_byte(*name_node);
    tag.name_end = ts_node_end_byte(*name_node);
    if (tag_node) {
      if (ts_node_has_error(*name_node)) return;
      tag.start = std::min(ts_node_start_byte(*tag_node), tag.name_start);
      tag.end = std::max(ts_node_end_byte(*tag_node), tag.name_end);
      tag.last = definition_end(*tag_node);
      std::tie(tag.line_start, tag.line_end) = line_range(source_, tag.name_start, ts_node_start_point(*name_node).column);
      tag.kind = kind;
    } else if (!ignored) {
      return;
    }
    auto key = [](const Tag& t) { return std::make_pair(t.name_end, t.name_start); };
    auto it = std::lower_bound(queue_.begin(), queue_.end(), key(tag),
                               [&](const std::pair<Tag, uint32_t>& e, const std::pair<uint32_t, uint32_t>& k) {
                                 return key(e.first) < k;
                               });
    // If pattern 5 holds the range, pattern 2 replaces it and pattern 7 is dropped. An ignore slot
    // competes in the same way: where its pattern is the lower one, it keeps the name from being
    // listed.
    if (it != queue_.end() && key(it->first) == key(tag)) {
      if (it->second > m.pattern_index) *it = {tag, m.pattern_index};
    } else {
      queue_.insert(it, {tag, m.pattern_index});
    }
  }

  // Needed after the last match: release_ready keeps at least one tag back, so without this the
  // last ones would be lost.
  void finish() {
    for (const auto& entry : queue_) emit(entry.first);
    queue_.clear();
  }

 private:
  // Symbols leave in queue order, so by their names and not by the start of the nodes around them;
  // an empty name or one that is not valid UTF-8 is dropped.
  void emit(const Tag& tag) {
    if (tag.kind == nullptr) return;
    ParsedSymbol s;
    s.name = std::string(source_.substr(tag.name_start, tag.name_end - tag.name_start));
    if (s.name.empty() || !core::text::is_valid_utf8(s.name)) return;
    s.kind = tag.kind->kind;
    s.is_def = tag.kind->is_def;
    s.start_line = lines_.line_of(tag.start);
    const uint32_t last = std::max(tag.end, tag.last);
    // Ends are exclusive, so the last byte is looked up: a node over bytes 10 to 20 ends on the
    // line of byte 19. Otherwise a node closing with a line break would reach one line too far.
    s.end_line = lines_.line_of(last > tag.start ? last - 1 : tag.start);
    if (s.is_def) {
      std::string_view text = source_.substr(tag.start, tag.end - tag.start);
      s.signature = definition_signature(language_, core::text::is_valid_utf8(text) ? text : std::string_view());
    } else {
      std::string_view line = source_.substr(tag.line_start, tag.line_end - tag.line_start);
      if (!core::text::is_valid_utf8(line)) line = {};
      s.signature = std::string(truncate_at_char_boundary(core::text::trim(line), kReferenceSignatureMax));
    }
    out_.push_back(std::move(s));
  }

  void release_ready() {
    // A released tag can no longer be replaced by a lower pattern. So the first one waits until
    // its name ends before the last one's name starts: with a name at 4 to 7 and one at 20 queued,
    // the next call lets the first go.
    while (queue_.size() > 1 && queue_.front().first.name_end < queue_.back().first.name_start) {
      Tag tag = queue_.front().first;
      queue_.erase(queue_.begin());
      emit(tag);
    }
  }

  const TagQuery& tq_;
  std::string_view language_;
  std::string_view source_;
  LineTable lines_;
  std::vector<ParsedSymbol>& out_;
  std::vector<std::pair<Tag, uint32_t>> queue_;
};

// The route for a tags query on its own, used when no joined query exists and for a query handed
// in by a caller.
void collect_tags(TagContext& context, const TagQuery& tq, std::string_view language, TSNode root,
                  std::string_view source, std::vector<ParsedSymbol>& out) {
  TagCollector collector(tq, language, source, out);
  for_each_match(context.cursor(), tq.prepared, root, source, [&](const TSQueryMatch& m) { collector.add(m); });
  collector.finish();
}

// Takes each capture of the match as an import, whatever its name. Blanks and then quotes are
// stripped, so "a/b" is stored as a/b; a repeated module keeps its first place.
void add_imports(const TSQueryMatch& m, std::string_view source, std::vector<std::string>& imports) {
  for (uint16_t c = 0; c < m.capture_count; ++c) {
    std::string_view text = node_text(source, m.captures[c].node);
    if (!core::text::is_valid_utf8(text)) continue;
    text = core::text::trim(text);
    auto quote = [](char ch) { return ch == '"' || ch == '\'' || ch == '`'; };
    while (!text.empty() && quote(text.front())) text.remove_prefix(1);
    while (!text.empty() && quote(text.back())) text.remove_suffix(1);
    if (text.empty()) continue;
    if (std::find(imports.begin(), imports.end(), text) == imports.end()) imports.emplace_back(text);
  }
}

// Collects first and pairs afterwards, since a parent may be captured before the child. One child
// with two parents gives two pairs; without a usable child the match gives none.
void add_inherits(const TSQueryMatch& m, uint32_t child_id, uint32_t parent_id, std::string_view source,
                  std::vector<std::pair<std::string, std::string>>& inherits) {
  std::optional<std::string> child;
  std::vector<std::string> parents;
  for (uint16_t c = 0; c < m.capture_count; ++c) {
    std::string_view text = node_text(source, m.captures[c].node);
    if (!core::text::is_valid_utf8(text)) continue;
    if (m.captures[c].index == child_id) child = normalize_type_name(text);
    if (m.captures[c].index == parent_id) parents.push_back(normalize_type_name(text));
  }
  if (!child || child->empty()) return;
  for (std::string& p : parents) {
    if (!p.empty()) inherits.emplace_back(*child, std::move(p));
  }
}

// The three queries of a language as one, so that a file's tree is walked once: its tag patterns
// first, then the import patterns, then the inheritance patterns. The cursor keeps the matches of
// each pattern group in the order that group alone would give them.
struct CombinedQuery {
  TagQuery tags;  // over the whole query; only tag patterns are fed to the collector
  // Bounds of the groups: with 10 tag, 2 import and 1 inheritance patterns, tagPatterns is 10 and
  // importEnd 12, so pattern 11 is an import and pattern 12 an inheritance.
  uint32_t tagPatterns = 0, importEnd = 0;
  uint32_t child = kNoCapture, parent = kNoCapture;
};

uint32_t capture_id(const TSQuery* q, std::string_view name) {
  for (uint32_t i = 0; i < ts_query_capture_count(q); ++i) {
    if (capture_name(q, i) == name) return i;
  }
  return kNoCapture;
}

}  // namespace

struct LanguageQueries {
  const LangConfig* config = nullptr;
  TagQuery tags;
  std::optional<PreparedQuery> imports;
  std::optional<PreparedQuery> inherits;
  uint32_t child = kNoCapture, parent = kNoCapture;
  std::optional<CombinedQuery> combined;  // none when the joined text does not compile: three passes
};

namespace {

// Returns nullopt whenever the joined query does not line up with the separate ones, which leaves
// the file to three passes.
std::optional<CombinedQuery> combine_queries(const TSLanguage* grammar, const LangConfig& config,
                                             const LanguageQueries& separate) {
  // A line break between the parts, so that a comment ending one part cannot swallow the next.
  std::string text(config.tagsQuery);
  uint32_t importPatterns = 0, inheritPatterns = 0;
  if (separate.imports) {
    text += "\n";
    text += config.importsQuery;
    importPatterns = ts_query_pattern_count(separate.imports->query.get());
  }
  if (separate.inherits) {
    text += "\n";
    text += config.inheritsQuery;
    inheritPatterns = ts_query_pattern_count(separate.inherits->query.get());
  }
  std::optional<PreparedQuery> prepared = prepare_query(grammar, text, nullptr);
  if (!prepared) return std::nullopt;
  CombinedQuery out;
  out.tagPatterns = ts_query_pattern_count(separate.tags.prepared.query.get());
  out.importEnd = out.tagPatterns + importPatterns;
  // The groups are told apart by position only, so the joined count must be the exact sum.
  if (ts_query_pattern_count(prepared->query.get()) != out.importEnd + inheritPatterns) return std::nullopt;
  const TSQuery* q = prepared->query.get();
  out.tags.name = capture_id(q, "name");
  out.tags.ignore = capture_id(q, "ignore");
  // The tag kinds by capture name, as the tags query alone has them.
  const TSQuery* alone = separate.tags.prepared.query.get();
  out.tags.kinds.resize(ts_query_capture_count(q));
  // Capture ids are given out afresh in the joined query, so each kind moves to the id that its
  // name has there.
  for (uint32_t i = 0; i < ts_query_capture_count(alone); ++i) {
    const uint32_t id = capture_id(q, capture_name(alone, i));
    if (id == kNoCapture) return std::nullopt;
    out.tags.kinds[id] = separate.tags.kinds[i];
  }
  if (separate.inherits) {
    out.child = capture_id(q, "child");
    out.parent = capture_id(q, "parent");
  }
  out.tags.prepared = std::move(*prepared);
  return out;
}

}  // namespace

TagContext::TagContext() : parser_(ts_parser_new()), cursor_(ts_query_cursor_new()) {}

TagContext::~TagContext() {
  cache_.clear();
  ts_query_cursor_delete(cursor_);
  ts_parser_delete(parser_);
}

// The result lives in the cache behind a unique_ptr, so the pointer stays valid as the cache
// grows, until the context goes. An unknown language or a tags query that does not compile is
// cached as null and not tried again.
const LanguageQueries* TagContext::queries_for(std::string_view language) {
  auto found = cache_.find(language);
  if (found != cache_.end()) return found->second.get();
  std::unique_ptr<LanguageQueries> prepared;
  const LangConfig* config = lang_config_by_name(language);
  if (config != nullptr) {
    const TSLanguage* grammar = config->grammar();
    if (std::optional<TagQuery> tags = prepare_tags(grammar, config->tagsQuery, nullptr)) {
      prepared = std::make_unique<LanguageQueries>();
      prepared->config = config;
      prepared->tags = std::move(*tags);
      // A failing imports or inheritance query only leaves that part out; the tags still work.
      if (!config->importsQuery.empty()) prepared->imports = prepare_query(grammar, config->importsQuery, nullptr);
      if (!config->inheritsQuery.empty()) {
        prepared->inherits = prepare_query(grammar, config->inheritsQuery, nullptr);
        if (prepared->inherits) {
          const TSQuery* q = prepared->inherits->query.get();
          for (uint32_t i = 0; i < ts_query_capture_count(q); ++i) {
            if (capture_name(q, i) == "child") prepared->child = i;
            if (capture_name(q, i) == "parent") prepared->parent = i;
          }
          if (prepared->child == kNoCapture || prepared->parent == kNoCapture) prepared->inherits.reset();
        }
      }
      // Comes last because it builds on the separate queries filled in above.
      prepared->combined = combine_queries(grammar, *config, *prepared);
    }
  }
  const LanguageQueries* result = prepared.get();
  cache_.emplace(std::string(language), std::move(prepared));
  return result;
}

// Cuts a definition down to its head: up to and with the colon in Python, up to but without the
// brace elsewhere. Brackets are counted so that a parameter's colon does not end it: def f(a: int)
// -> str: pass gives def f(a: int) -> str:
std::string definition_signature(std::string_view language, std::string_view text) {
  const bool python = language == "python";
  std::string_view head;
  bool found = false;
  int depth = 0;
  for (size_t i = 0; i < text.size() && !found; ++i) {
    char c = text[i];
    if (c == '(' || c == '[') {
      ++depth;
    } else if (c == ')' || c == ']') {
      --depth;
    } else if (depth <= 0 && python && c == ':') {
      head = text.substr(0, i + 1);
      found = true;
    } else if (depth <= 0 && !python && c == '{') {
      head = text.substr(0, i);
      found = true;
    }
  }
  if (!found) {
    // No body was found, so the first line serves; its carriage return goes only when a line break
    // followed it.
    head = text.substr(0, text.find('\n'));
    if (!head.empty() && head.back() == '\r' && head.size() < text.size()) head.remove_suffix(1);
  }
  std::string joined = core::text::collapse_white_space(head);
  return std::string(truncate_at_char_boundary(joined, kDefinitionSignatureMax));
}

// nullopt means no language for the extension or no usable tags query. A text too long for 32-bit
// offsets or a failed parse still returns a file, with its language but no symbols.
std::optional<ParsedFile> parse_file_tags(TagContext& context, std::string_view extension, std::string_view source) {
  const LangConfig* config = lang_config_for_extension(extension);
  if (config == nullptr) return std::nullopt;
  const LanguageQueries* queries = context.queries_for(config->name);
  if (queries == nullptr) return std::nullopt;
  ParsedFile out;
  out.lang = std::string(config->name);
  if (source.size() > UINT32_MAX) return out;
  ts_parser_set_language(context.parser(), config->grammar());
  // Makes the parser start afresh instead of resuming a parse that was cut short.
  ts_parser_reset(context.parser());
  // One tree serves the three queries: parsing the same text again gives the same tree.
  TreePtr tree(ts_parser_parse_string(context.parser(), nullptr, source.data(), static_cast<uint32_t>(source.size())));
  if (!tree) return out;
  TSNode root = ts_tree_root_node(tree.get());
  if (queries->combined) {
    const CombinedQuery& q = *queries->combined;
    TagCollector collector(q.tags, config->name, source, out.symbols);
    for_each_match(context.cursor(), q.tags.prepared, root, source, [&](const TSQueryMatch& m) {
      if (m.pattern_index < q.tagPatterns) {
        collector.add(m);
      } else if (m.pattern_index < q.importEnd) {
        add_imports(m, source, out.imports);
      } else {
        add_inherits(m, q.child, q.parent, source, out.inherits);
      }
    });
    collector.finish();
    return out;
  }
  // Without a joined query, one pass per query over the same tree fills the same fields.
  collect_tags(context, queries->tags, config->name, root, source, out.symbols);
  if (queries->imports) {
    for_each_match(context.cursor(), *queries->imports, root, source,
                   [&](const TSQueryMatch& m) { add_imports(m, source, out.imports); });
  }
  if (queries->inherits) {
    for_each_match(context.cursor(), *queries->inherits, root, source, [&](const TSQueryMatch& m) {
      add_inherits(m, queries->child, queries->parent, source, out.inherits);
    });
  }
  return out;
}

// Compiles the given query on each call and does not cache it. nullopt means an unknown language
// or a query that was refused; a text without tags gives an empty list.
std::optional<std::vector<ParsedSymbol>> tags_with_query(TagContext& context, std::string_view language,
                                                         std::string_view query, std::string_view source) {
  const LangConfig* c = lang_config_by_name(language);
  if (c == nullptr) return std::nullopt;
  std::optional<TagQuery> tags = prepare_tags(c->grammar(), query, nullptr);
  if (!tags) return std::nullopt;
  std::vector<ParsedSymbol> out;
  ts_parser_set_language(context.parser(), c->grammar());
  TreePtr tree(ts_parser_parse_string(context.parser(), nullptr, source.data(), static_cast<uint32_t>(source.size())));
  if (tree) collect_tags(context, *tags, c->name, ts_tree_root_node(tree.get()), source, out);
  return out;
}

// An empty optional is the good answer here: the query compiles and its captures are allowed.
std::optional<std::string> tags_query_problem(std::string_view language, std::string_view query) {
  const LangConfig* c = lang_config_by_name(language);
  if (c == nullptr) return "unknown language";
  std::string why;
  if (!prepare_tags(c->grammar(), query, &why)) return why;
  return std::nullopt;
}

}  // namespace quelt_lib::index
