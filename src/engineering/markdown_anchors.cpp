/*
 * Scans a Markdown document line by line and judges the link targets and backtick spans it
 * recognises outside fenced blocks. check_markdown_anchors resolves and reads the document, cuts
 * the candidates out of each line and passes them to one AnchorChecker, which resolves each path
 * within the project and adds a row with a status and a reason. The checker keeps what it learned
 * of a file, so later anchors into the same file reuse it. Fence state is carried from line to
 * line, so lines must be visited in order. Trouble with a target becomes a row and does not end
 * the scan.
 */
#include "engineering/markdown_anchors.hpp"

#include <sys/stat.h>

#include <map>
#include <optional>
#include <set>
#include <vector>

#include "core/fs.hpp"
#include "core/project_path.hpp"
#include "core/text.hpp"
#include "gitdiff/git.hpp"
#include "index/languages.hpp"
#include "index/tags.hpp"

namespace quelt_lib::engineering {

namespace {

namespace fs = std::filesystem;
namespace json = core::json;
using json::ordered_json;
using Status = std::pair<std::string, std::string>;

constexpr const char* kOk = "ok";
// Used when the target file is missing or a line number lies outside the file. A heading or symbol
// that is not found is only unconfirmed, because the scan does not know every way of writing one.
constexpr const char* kStale = "stale";
constexpr const char* kUnconfirmed = "unconfirmed";
constexpr const char* kClimbsOut = "锚点越出项目或使用绝对路径";
constexpr const char* kSingleSymbolOnly = "仅识别普通源码文件中的单个符号名";

struct AnchorCheck {
  uint64_t line;
  std::string anchor;
  std::string status;
  std::string detail;
};

// Takes the 0-based index of the scan loop and stores the 1-based line number that is reported.
void push_anchor_check(std::vector<AnchorCheck>& checks, size_t lineIndex, std::string anchor, Status status) {
  checks.push_back({lineIndex + 1, std::move(anchor), std::move(status.first), std::move(status.second)});
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The lines of a text: "\n" ends a line, a "\r" before it is dropped; no line after a final "\n".
std::vector<std::string_view> text_lines(std::string_view text) {
  // The views point into the given text, which must outlive them. "a\r\nb\n" gives "a" and "b",
  // and an empty text gives no line at all.
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// The fence rule: true when the line is a fence line or lies inside an open fence.
bool fenced(std::string_view line, std::string& open) {
  // The caller keeps the open marker between calls and must pass each line once, in order. Only
  // the first three characters are compared, and the other marker does not close a fence: "~~~"
  // inside a "```" block is content.
  const std::string_view start = core::text::trim_start(line);
  if (start.size() >= 3 && (start.starts_with("```") || start.starts_with("~~~"))) {
    const std::string marker(start.substr(0, 3));
    if (open.empty()) {
      open = marker;
    } else if (open == marker) {
      open.clear();
    }
    return true;
  }
  return !open.empty();
}

// Keeps empty pieces, so n separators give n + 1 pieces and an empty text gives one empty piece.
// The separator must not be empty, or the search would never move forward.
std::vector<std::string_view> split_on(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + separator.size();
  }
}

// "L" + optional "+" + digits within 64 bits.
std::optional<uint64_t> line_fragment(std::string_view fragment) {
  // "L12" and "L+12" give 12. "L12-L20" gives nothing because of the hyphen, and the caller then
  // looks it up as a heading.
  if (!fragment.starts_with('L')) return std::nullopt;
  fragment.remove_prefix(1);
  if (fragment.starts_with('+')) fragment.remove_prefix(1);
  if (fragment.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : fragment) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. At 1844674407370955161 a further digit 5 still fits
    // and gives the largest 64-bit value, while a 6 lowers the bound by one and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Collects the anchors of the ATX headings. It follows fences itself, since a "# comment" in a
// shell block would otherwise pass for a heading.
std::set<std::string> heading_anchors(const std::vector<std::string_view>& lines) {
  std::set<std::string> anchors;
  std::string open;
  for (std::string_view line : lines) {
    if (fenced(line, open)) continue;
    std::string_view rest = core::text::trim_start(line);
    size_t hashes = 0;
    while (hashes < rest.size() && rest[hashes] == '#') ++hashes;
    // One to six hashes must be followed by a space, so "#tag", a bare "##" and seven hashes are
    // no headings.
    if (hashes < 1 || hashes > 6 || hashes >= rest.size() || rest[hashes] != ' ') continue;
    // Closing hashes go before the slug is made: "## Setup ##" must give "setup", but the space
    // before the closing hashes would turn into a hyphen and give "setup-".
    rest.remove_prefix(hashes);
    while (rest.ends_with('#')) rest.remove_suffix(1);
    const std::string slug = heading_slug(core::text::trim(rest));
    std::string anchor = slug;
    // Repeated headings are numbered: three times "Setup" gives "setup", "setup-1" and "setup-2".
    // A number whose anchor is already taken by another heading is passed over.
    for (uint64_t n = 1; anchors.contains(anchor); ++n) anchor = slug + "-" + std::to_string(n);
    anchors.insert(std::move(anchor));
  }
  return anchors;
}

// True when the last component of the path has an extension (a "." after its first character).
bool has_extension(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "..") return false;
  const size_t dot = name.find_last_of('.');
  return dot != std::string_view::npos && dot > 0;
}

// Letters and digits of any script and "_" are accepted. "f()" and "Foo::bar" are refused, as is
// an empty name.
bool plain_symbol(std::string_view symbol) {
  if (symbol.empty()) return false;
  for (char32_t cp : core::text::code_points(symbol)) {
    if (cp != U'_' && !core::text::is_alphanumeric(cp)) return false;
  }
  return true;
}

// Follows symbolic links. The exists flag is also set for a folder or device, which lets callers
// tell a missing target from one of the wrong type; any failure of stat counts as missing.
bool is_regular(const fs::path& path, bool& exists) {
  struct stat st;
  exists = ::stat(path.c_str(), &st) == 0;
  return exists && S_ISREG(st.st_mode);
}

// What one call learns of a file, read and parsed at most once however many anchors name it.
struct SourceFacts {
  // When set, the definitions are empty and this status answers every symbol looked up in the
  // file.
  std::optional<Status> failure;
  // Holds several entries per name because namesakes must be counted, not overwritten. The
  // transparent comparison allows lookups by string_view.
  std::multimap<std::string, uint32_t, std::less<>> definitions;  // name -> start line
};
struct MarkdownFacts {
  bool readable = false;
  size_t lineCount = 0;
  std::set<std::string> headings;
};

// The target's kind, before any fragment: nothing for a regular file.
std::optional<Status> markdown_file_refusal(const fs::path& file) {
  bool exists = false;
  if (is_regular(file, exists)) return std::nullopt;
  return exists ? Status{kUnconfirmed, "目标不是普通文件"} : Status{kStale, "Markdown 文件已不存在"};
}

MarkdownFacts markdown_facts(const fs::path& file) {
  core::Result<std::string> text = read_text_file_limited(file);
  // The default value has readable set to false, so a failed read is told apart from an empty
  // file.
  if (!text) return {};
  const std::vector<std::string_view> lines = text_lines(*text);
  return MarkdownFacts{true, lines.size(), heading_anchors(lines)};
}

Status fragment_status(const MarkdownFacts& facts, std::string_view fragment) {
  if (!facts.readable) return {kUnconfirmed, "无法读取目标 Markdown"};
  // Trying the line form first hides no heading, as slugs are lower-case and cannot begin with
  // "L".
  if (std::optional<uint64_t> n = line_fragment(fragment)) {
    if (*n >= 1 && *n <= facts.lineCount) return {kOk, "目标行存在"};
    return {kStale, "目标行已越出文件范围"};
  }
  // Percent-encoding is not decoded, so such a fragment could name an existing heading and is not
  // compared at all.
  if (contains(fragment, "%")) return {kUnconfirmed, "锚点使用了编码，无法确认标题"};
  if (facts.headings.contains(std::string(fragment))) return {kOk, "目标标题存在"};
  return {kUnconfirmed, "未确认标题锚点（仅识别 ATX 标题）"};
}

// Meant for one scan: the caches are never refreshed, so a file changed after its first use keeps
// its old facts. The document path must be relative to the root, since its folder is the starting
// point for links.
class AnchorChecker {
 public:
  AnchorChecker(fs::path root, fs::path rel) : root_(std::move(root)), rel_(std::move(rel)) {
    docDir_ = rel_.has_parent_path() ? rel_.parent_path() : fs::path();
  }

  // Splits at the first "#": "guide/a.md#setup" gives the file "guide/a.md" and the fragment
  // "setup". Web, protocol-relative and mail links get no row, nor do links to files that are not
  // Markdown.
  void link(std::vector<AnchorCheck>& checks, size_t i, std::string target) {
    if (contains(target, "://") || target.starts_with("//") || target.starts_with("mailto:")) return;
    const size_t hash = target.find('#');
    const std::string filePart = hash == std::string::npos ? target : target.substr(0, hash);
    const std::string fragment = hash == std::string::npos ? std::string() : target.substr(hash + 1);
    std::string joined;
    if (filePart.empty()) {
      // A bare fragment refers to the scanned document itself, while an empty target or a lone "#"
      // names nothing to check.
      if (fragment.empty()) return;
      joined = rel_.string();
    } else {
      if (!is_markdown_path(filePart)) return;
      std::optional<std::string> walked = join_relative(filePart);
      if (!walked) return push_anchor_check(checks, i, target, {kUnconfirmed, kClimbsOut});
      joined = *walked;
    }
    core::Result<fs::path> resolved = core::resolve_project_path(root_, joined);
    if (!resolved) return push_anchor_check(checks, i, target, {kUnconfirmed, resolved.error()});
    push_anchor_check(checks, i, target, target_status(*resolved, fragment));
  }

  // Paths in code spans start at the project root, unlike link paths, which start at the
  // document's folder. The first "::" separates a file from a symbol; other spans count only when
  // they look like a Markdown path.
  void code_span(std::vector<AnchorCheck>& checks, size_t i, std::string_view span) {
    const size_t sep = span.find("::");
    if (sep != std::string_view::npos) return symbol(checks, i, span, span.substr(0, sep), span.substr(sep + 2));
    if (!is_markdown_path(span) || contains(span, "://")) return;
    core::Result<fs::path> resolved = core::resolve_project_path(root_, span);
    if (!resolved) return push_anchor_check(checks, i, std::string(span), {kUnconfirmed, resolved.error()});
    push_anchor_check(checks, i, std::string(span), check_markdown_target(*resolved, ""));
  }

 private:
  // docDir joined with the link's path, "." and ".." applied; nothing when it climbs above the
  // project or starts at "/".
  std::optional<std::string> join_relative(std::string_view filePart) const {
    if (filePart.starts_with('/')) return std::nullopt;
    std::vector<std::string> parts;
    // For a document in docs/guide, "../api.md" becomes "docs/api.md". Two ".." reach the root and
    // a third finds no part left to remove, so the link is refused.
    for (const fs::path& p : docDir_) parts.push_back(p.string());
    for (std::string_view part : split_on(filePart, "/")) {
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        if (parts.empty()) return std::nullopt;
        parts.pop_back();
      } else {
        parts.emplace_back(part);
      }
    }
    std::string joined;
    for (const std::string& p : parts) joined += (joined.empty() ? "" : "/") + p;
    return joined;
  }

  Status target_status(const fs::path& file, const std::string& fragment) {
    if (std::optional<Status> refused = markdown_file_refusal(file)) return *refused;
    if (fragment.empty()) return {kOk, "Markdown 文件存在"};
    // Reached only for links with a fragment, since existence alone needs no reading. Twenty such
    // links into one file read and scan it once.
    auto [it, fresh] = markdown_.try_emplace(file.native());
    if (fresh) it->second = markdown_facts(file);
    return fragment_status(it->second, fragment);
  }

  void symbol(std::vector<AnchorCheck>& checks, size_t i, std::string_view span, std::string_view path,
              std::string_view name) {
    // Keeps ordinary qualified names out of the result: `std::vector` splits into "std" and
    // "vector", and "std" has no extension.
    if (!has_extension(path)) return;
    const std::string anchor(span);
    core::Result<fs::path> resolved = core::resolve_project_path(root_, path);
    if (!resolved) return push_anchor_check(checks, i, anchor, {kUnconfirmed, resolved.error()});
    bool exists = false;
    const bool regular = is_regular(*resolved, exists);
    // Comes before the test of the name, so a span into a missing file is stale even if its symbol
    // part could not be checked.
    if (!exists) return push_anchor_check(checks, i, anchor, {kStale, "源码文件已不存在"});
    if (!regular || !plain_symbol(name)) return push_anchor_check(checks, i, anchor, {kUnconfirmed, kSingleSymbolOnly});
    const SourceFacts& facts = source_facts(*resolved);
    if (facts.failure) return push_anchor_check(checks, i, anchor, *facts.failure);
    // Only a single definition confirms the symbol. None may mean that the parser does not list
    // it, and with several it is unclear which one is meant, so neither case is called stale.
    auto [first, last] = facts.definitions.equal_range(name);
    const size_t count = static_cast<size_t>(std::distance(first, last));
    if (count == 0) return push_anchor_check(checks, i, anchor, {kUnconfirmed, "当前源码没有可确认的符号定义"});
    if (count > 1) return push_anchor_check(checks, i, anchor, {kUnconfirmed, "存在多个同名定义"});
    push_anchor_check(checks, i, anchor, {kOk, "符号定义位于第 " + std::to_string(first->second) + " 行"});
  }

  const SourceFacts& source_facts(const fs::path& file) {
    // The entry is created before the read, so a failure is remembered too and the file is not
    // tried again. Map nodes stay in place, so the returned reference survives later insertions.
    auto [it, fresh] = sources_.try_emplace(file.native());
    if (!fresh) return it->second;
    SourceFacts& facts = it->second;
    core::Result<std::string> text = read_text_file_limited(file);
    if (!text) {
      facts.failure = Status{kUnconfirmed, "无法读取源码"};
      return facts;
    }
    std::optional<index::ParsedFile> parsed =
        index::parse_file_tags(tags_, index::file_extension_lower(file.native()), *text);
    if (!parsed) {
      facts.failure = Status{kUnconfirmed, "索引器无法解析此源码"};
      return facts;
    }
    for (const index::ParsedSymbol& s : parsed->symbols) {
      // Mere uses of a name are left out; counting them would confirm a symbol that is only called
      // in this file.
      if (s.is_def) facts.definitions.emplace(s.name, s.start_line);
    }
    return facts;
  }

  fs::path root_;
  fs::path rel_;
  fs::path docDir_;
  index::TagContext tags_;
  std::map<std::string, SourceFacts, std::less<>> sources_;
  std::map<std::string, MarkdownFacts, std::less<>> markdown_;
};

}  // namespace

// "API & Tools" gives "api--tools": the "&" is dropped, but the spaces on both sides each leave a
// hyphen.
std::string heading_slug(std::string_view text) {
  std::string slug;
  for (char32_t cp : core::text::code_points(text)) {
    std::string one;
    core::text::append_utf8(one, cp);
    // Mapped one character at a time: a mapping that looks at neighbours (final sigma) is not wanted.
    const std::string lower = cp < 0x80 ? core::text::ascii_lower(one) : core::text::to_lower(one);
    // Lower-casing one character can give more than one code point, so each resulting one is
    // filtered separately.
    for (char32_t c : core::text::code_points(lower)) {
      if (c == U' ') {
        slug += '-';
      } else if (c == U'-' || c == U'_' || core::text::is_alphanumeric(c)) {
        core::text::append_utf8(slug, c);
      }
    }
  }
  return slug;
}

bool is_markdown_path(std::string_view path) {
  std::string_view name;
  for (std::string_view part : split_on(path, "/")) {
    // Keeps the last part that is not empty, so a trailing slash is ignored and "docs/a.md/" is
    // judged by "a.md".
    if (!part.empty()) name = part;
  }
  if (name.empty() || name == "." || name == "..") return false;
  const size_t dot = name.find_last_of('.');
  // A dot in first place marks a hidden file, not an extension, so ".md" is refused.
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  return core::text::ascii_iequals(ext, "md") || core::text::ascii_iequals(ext, "markdown");
}

core::Result<std::string> read_text_file_limited(const fs::path& path) {
  // One byte beyond the limit tells an over-long file from one of exactly the limit.
  core::Result<core::FileRead> read = core::read_file_limited(path, kMaxCheckedFileBytes + 1);
  QUELT_RETURN_IF_ERROR(read);
  if (!core::text::is_valid_utf8(read->bytes)) return core::fail(kStreamNotUtf8);
  if (read->bytes.size() > kMaxCheckedFileBytes) return core::fail(kFileOverLimit);
  return std::move(read->bytes);
}

// Reads the file anew at each call with a fragment; AnchorChecker uses it only without one, where
// a look at the file type is enough.
std::pair<std::string, std::string> check_markdown_target(const fs::path& file, std::string_view fragment) {
  if (std::optional<Status> refused = markdown_file_refusal(file)) return *refused;
  if (fragment.empty()) return {kOk, "Markdown 文件存在"};
  return fragment_status(markdown_facts(file), fragment);
}

core::Result<ordered_json> check_markdown_anchors(const std::string& projectRoot, const json::Value& arguments) {
  const std::string* given = arguments.is_object() ? json::string_member(arguments, "path") : nullptr;
  const std::string path = given ? *given : std::string();
  core::Result<fs::path> root = gitdiff::canonical_work_dir(projectRoot);
  QUELT_RETURN_IF_ERROR(root);
  core::Result<fs::path> doc = core::resolve_project_path(*root, path);
  QUELT_RETURN_IF_ERROR(doc);
  bool exists = false;
  if (!is_regular(*doc, exists) || !is_markdown_path(doc->native())) return core::fail(kNotProjectMarkdown);
  core::Result<std::string> content = read_text_file_limited(*doc);
  QUELT_RETURN_IF_ERROR(content);
  // The relative path is meaningful only for a document below the root. Otherwise it could begin
  // with "..", and links would be joined to a folder outside the project.
  if (!core::lexically_within(*doc, *root)) return core::fail(kDocumentOutsideProject);
  const fs::path rel = doc->lexically_relative(*root);

  AnchorChecker checker(*root, rel);
  std::vector<AnchorCheck> checks;
  std::string open;
  const std::vector<std::string_view> lines = text_lines(*content);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (fenced(line, open)) continue;
    // Each piece after the first begins with a link target: "[a](x.md) or [b](y.md)" gives "[a",
    // "x.md) or [b" and "y.md)". A target whose ")" is not on the same line is skipped.
    const std::vector<std::string_view> pieces = split_on(line, "](");
    for (size_t p = 1; p < pieces.size(); ++p) {
      const size_t close = pieces[p].find(')');
      if (close == std::string_view::npos) continue;
      // Angle brackets around a target are Markdown syntax and not part of the path, so "<a.md>"
      // is checked as "a.md".
      std::string_view target = core::text::trim(pieces[p].substr(0, close));
      while (target.starts_with('<')) target.remove_prefix(1);
      while (target.ends_with('>')) target.remove_suffix(1);
      checker.link(checks, i, std::string(target));
    }
    const std::vector<std::string_view> spans = split_on(line, "`");
    // Pieces at odd positions lie between backticks: "use `a` or `b`" splits into five pieces, of
    // which 1 and 3 are the spans.
    for (size_t s = 1; s < spans.size(); s += 2) checker.code_span(checks, i, spans[s]);
    // The limit is tested after a whole line, so the last line can push the count past 500; the
    // surplus is cut off below.
    if (checks.size() > kMaxAnchorChecks - 1) break;
  }
  // Tells that the limit was reached, not that rows were lost: exactly 500 checks set it as well.
  const bool truncated = checks.size() >= kMaxAnchorChecks;
  if (checks.size() > kMaxAnchorChecks) checks.resize(kMaxAnchorChecks);

  ordered_json list = ordered_json::array();
  for (const AnchorCheck& c : checks) {
    list.push_back(ordered_json{{"anchor", c.anchor}, {"detail", c.detail}, {"line", c.line}, {"status", c.status}});
  }
  ordered_json result;
  result["checks"] = std::move(list);
  result["path"] = path;
  result["truncated"] = truncated;
  return result;
}

}  // namespace quelt_lib::engineering
