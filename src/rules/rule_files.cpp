/*
 * Turns library rules into Markdown files with front matter and reads such files back for the
 * project's rule list. A rule's state is its place on disk: the rules folder means enabled, the
 * .disabled folder below it means switched off, and no other record is kept here. Writing goes
 * from name to slug to file text to an atomic write; listing scans both folders and parses each
 * file. The parser accepts more than the writer produces, so files edited by hand still show up.
 */
#include "rules/rule_files.hpp"

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>

#include "core/fs.hpp"
#include "core/text.hpp"

namespace quelt_lib::rules {

namespace fs = std::filesystem;
using core::json::ordered_json;
using core::text::trim;

namespace {

constexpr const char* kSlugRefused = "规则标识不能包含斜杠";
// The triggers the writer accepts; the parser keeps whatever non-empty value a file holds.
constexpr const char* kTriggers[] = {"always_on", "model_decision", "glob", "manual"};

fs::path rules_dir(const fs::path& project) { return project / ".agents" / "rules"; }
fs::path disabled_dir(const fs::path& project) { return rules_dir(project) / ".disabled"; }

// A slash would make slug + ".md" name a file in another folder, as "../x" does, and a NUL byte
// would cut the path short where the system takes a C string.
core::Status check_slug(std::string_view slug) {
  if (slug.find('/') != std::string_view::npos || slug.find('\0') != std::string_view::npos) {
    return core::fail(kSlugRefused);
  }
  return {};
}


// Double quotes at both ends, then apostrophes: the reader's one concession to quoting.
std::string_view unquote(std::string_view s) { return core::text::trim_char(core::text::trim_char(s, '"'), '\''); }

// Empty pieces are kept: "a,,b" gives three and "" gives one, so callers drop the blanks
// themselves.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t i = 0;
  while (true) {
    const size_t j = s.find(sep, i);
    out.emplace_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) return out;
    i = j + 1;
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// A line feed left in a description would start a new line of front matter.
std::string one_line(std::string_view s) { return core::text::replace_all(trim(s), "\n", " "); }

std::string os_error(const std::error_code& ec) { return core::os_error_text(ec.value()); }

// Unreadable and non-UTF-8 files both come back empty, so the folder scan still lists them, with
// the default trigger and no description.
std::string read_text_or_empty(const fs::path& path) {
  core::Result<std::string> bytes = core::read_file(path);
  if (!bytes || !core::text::is_valid_utf8(*bytes)) return {};
  return std::move(*bytes);
}

// Lines of the text without their LF.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  // The position just past a final LF still counts, so "a\n" gives "a" and an empty last line.
  while (i <= text.size()) {
    const size_t j = text.find('\n', i);
    if (j == std::string_view::npos) {
      out.push_back(text.substr(i));
      break;
    }
    out.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace

// "My  Rule!" is mapped to "My--Rule-", split into "My", "", "Rule", "" and joined as "My-Rule".
// Case is kept. Names that differ only in such characters share one slug, and so one file.
std::string rule_slug_of(std::string_view name) {
  std::string mapped;
  for (char32_t cp : core::text::code_points(name)) {
    const bool ascii_alnum = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
    if (ascii_alnum || (cp >= 0x80 && core::text::is_alphanumeric(cp))) core::text::append_utf8(mapped, cp);
    else mapped += '-';
  }
  std::vector<std::string> pieces;
  for (std::string& piece : split(mapped, '-')) {
    if (!piece.empty()) pieces.push_back(std::move(piece));
  }
  std::string slug = join(pieces, "-");
  return slug.empty() ? "rule" : slug;
}

// "src/main.ts" and "a:b" stay plain; "*.ts" is quoted because a leading asterisk is a YAML alias,
// and "a: b" because it would read as a mapping.
std::string rule_yaml_quote(std::string_view s) {
  const std::string_view t = trim(s);
  static constexpr std::string_view kFirst = "-?:!&*#[]{},|>@`'% ";
  const bool plain = !t.empty() && t.find(": ") == std::string_view::npos && t.find(" #") == std::string_view::npos &&
                     t.find_first_of("\"*{}[]") == std::string_view::npos && t.back() != ' ' &&
                     kFirst.find(t.front()) == std::string_view::npos;
  if (plain) return std::string(t);
  // Backslashes go first; the other way round, those added before the quotes would be doubled.
  const std::string escaped = core::text::replace_all(core::text::replace_all(t, "\\", "\\\\"), "\"", "\\\"");
  return "\"" + escaped + "\"";
}

// `out` is the answer for text without front matter: the whole text as body and the default
// fields. It is returned when either "---" line is absent; `fm` is filled only once both are
// found.
RuleFile parse_rule_front_matter(std::string_view text) {
  RuleFile out;
  out.body = std::string(text);
  const std::vector<std::string_view> lines = lines_of(text);
  auto without_cr = [](std::string_view l) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    return l;
  };
  if (lines.empty() || trim(without_cr(lines[0])) != "---") return out;
  size_t close = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (trim(lines[i]) == "---") {
      close = i;
      break;
    }
  }
  if (close == 0) return out;

  // The body starts after the closing line's LF (there is none when the text ends with it).
  size_t offset = 0;
  // For "---\ntrigger: glob\n---\nBody" the lines add 4, 14 and 4, so the body starts at 22.
  for (size_t i = 0; i <= close; ++i) offset += lines[i].size() + 1;
  // When the text ends with the closing line the offset is one past the size, and substr would
  // throw.
  std::string_view body = offset <= text.size() ? text.substr(offset) : std::string_view();
  while (!body.empty() && (body.front() == '\r' || body.front() == '\n')) body.remove_prefix(1);

  RuleFile fm;
  fm.body = std::string(body);
  bool listMode = false;
  std::vector<std::string> items;
  std::string inlineGlobs;
  for (size_t i = 1; i < close; ++i) {
    std::string_view line = lines[i];
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    const std::string_view trimmed = trim(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    const bool indented = line.front() == ' ' || line.front() == '\t';
    // After a bare "globs:" the indented lines belong to the list, and those without a dash are
    // ignored. Blank lines and comments were skipped above and do not end it; the first unindented
    // line does.
    if (listMode && indented) {
      if (trimmed.front() == '-') {
        const std::string_view item = unquote(trim(trimmed.substr(1)));
        if (!item.empty()) items.emplace_back(item);
      }
      continue;
    }
    listMode = false;
    // The first colon divides, so "description: a: b" keeps "a: b" as its value.
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, colon));
    const std::string_view value = unquote(trim(line.substr(colon + 1)));
    if (key == "trigger") {
      // An empty trigger leaves the default always_on in place.
      if (!value.empty()) fm.trigger = std::string(value);
    } else if (key == "description") {
      fm.description = std::string(value);
    } else if (key == "globs") {
      if (value.empty()) {
        listMode = true;
        continue;
      }
      // The inline form: ["*.ts", "*.js"] loses its brackets, is split at the comma, and each
      // piece its quotes, giving "*.ts, *.js".
      std::string_view inner = value;
      while (!inner.empty() && inner.front() == '[') inner.remove_prefix(1);
      while (!inner.empty() && inner.back() == ']') inner.remove_suffix(1);
      std::vector<std::string> parts;
      for (const std::string& piece : split(inner, ',')) {
        const std::string_view p = unquote(trim(piece));
        if (!p.empty()) parts.emplace_back(p);
      }
      inlineGlobs = join(parts, ", ");
    }
  }
  // List items win over an inline value when a file has both.
  fm.globs = items.empty() ? inlineGlobs : join(items, ", ");
  return fm;
}

core::Result<std::string> rule_file_text(const RuleItem& rule) {
  const std::string_view body = trim(rule.content);
  // Content that brings its own front matter is written as it is; the rule's trigger, description
  // and globs fields are then not used.
  if (body.starts_with("---\n") || body.starts_with("---\r\n")) return std::string(body) + "\n";

  std::string trigger = "always_on";
  const std::string_view wanted = trim(rule.trigger);
  for (const char* t : kTriggers) {
    // An unknown or empty trigger stays always_on.
    if (wanted == t) trigger = t;
  }
  std::string description = one_line(rule.description);
  const bool describe = !description.empty() || trigger == "model_decision";
  // A model_decision rule always gets a description line, so its name fills in for a missing one.
  if (description.empty() && trigger == "model_decision") description = one_line(rule.name);

  std::vector<std::string> globs;
  for (const std::string& piece : split(rule.globs, ',')) {
    const std::string_view g = trim(piece);
    if (g.empty()) continue;
    if (core::text::has_control_character(g)) {
      return core::fail("规则「" + rule.name + "」的 globs 含有换行或控制字符，已拒绝写入");
    }
    globs.emplace_back(g);
  }

  std::string text = "---\ntrigger: " + trigger + "\n";
  if (describe) text += "description: " + rule_yaml_quote(description) + "\n";
  if (!globs.empty()) {
    text += "globs:\n";
    for (const std::string& g : globs) text += "  - " + rule_yaml_quote(g) + "\n";
  }
  text += "---\n\n";
  text += body;
  text += "\n";
  return text;
}

ordered_json to_json(const InjectedRule& rule) {
  ordered_json j = ordered_json::object();
  j["slug"] = rule.slug;
  j["enabled"] = rule.enabled;
  j["trigger"] = rule.trigger;
  j["description"] = rule.description;
  j["globs"] = rule.globs;
  return j;
}

std::vector<InjectedRule> read_rule_folder(const fs::path& folder, bool enabled) {
  std::vector<InjectedRule> out;
  std::error_code ec;
  // A folder that cannot be opened gives an empty list, and an error part way through ends the
  // scan with the rules read so far.
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // The length check skips a file named just ".md", whose slug would be empty.
    if (name.size() <= 3 || !name.ends_with(".md") || !core::text::is_valid_utf8(name)) continue;
    std::error_code typeEc;
    if (!fs::is_regular_file(it->path(), typeEc)) continue;
    const RuleFile parsed = parse_rule_front_matter(read_text_or_empty(it->path()));
    out.push_back({name.substr(0, name.size() - 3), enabled, parsed.trigger, parsed.description, parsed.globs});
  }
  return out;
}

std::vector<InjectedRule> list_injected_rules(const fs::path& project) {
  std::vector<InjectedRule> out = read_rule_folder(rules_dir(project), true);
  std::set<std::string> enabled;
  for (const InjectedRule& r : out) enabled.insert(r.slug);
  // A slug present in both folders is listed once, as enabled.
  for (InjectedRule& r : read_rule_folder(disabled_dir(project), false)) {
    if (!enabled.contains(r.slug)) out.push_back(std::move(r));
  }
  // Directory order is unspecified, so sorting keeps the list steady between calls; the comparison
  // is by bytes, with "Z" before "a".
  std::sort(out.begin(), out.end(), [](const InjectedRule& a, const InjectedRule& b) { return a.slug < b.slug; });
  return out;
}

// The enabled copy comes first, and the disabled one is tried when it is missing or not UTF-8. If
// neither can be read the answer is an empty string; only a refused slug is an error.
core::Result<std::string> read_injected_rule(const fs::path& project, std::string_view slug) {
  QUELT_TRY(check_slug(slug));
  const std::string file = std::string(slug) + ".md";
  core::Result<std::string> bytes = core::read_file(rules_dir(project) / file);
  if (!bytes || !core::text::is_valid_utf8(*bytes)) bytes = core::read_file(disabled_dir(project) / file);
  std::string text;
  if (bytes && core::text::is_valid_utf8(*bytes)) text = std::move(*bytes);
  return std::string(trim(parse_rule_front_matter(text).body));
}

core::Result<std::string> inject_rule_file(const fs::path& project, const RuleItem& rule) {
  const std::string slug = rule_slug_of(rule.name);
  // Built before the disk is touched, so a refused glob leaves no folder or file behind.
  core::Result<std::string> text = rule_file_text(rule);
  QUELT_RETURN_IF_ERROR(text);
  std::error_code ec;
  fs::create_directories(rules_dir(project), ec);
  if (ec) return core::fail(os_error(ec));
  QUELT_TRY(core::atomic_write(rules_dir(project) / (slug + ".md"), *text));
  const fs::path disabled = disabled_dir(project) / (slug + ".md");
  // Comes after the write, so a failed write keeps the disabled copy. A failed removal is not
  // reported; the listing prefers the enabled file anyway.
  if (fs::exists(disabled, ec)) fs::remove(disabled, ec);
  return slug;
}

core::Status set_rule_enabled(const fs::path& project, std::string_view slug, bool enabled) {
  if (core::Status s = check_slug(slug); !s) return s;
  const std::string file = std::string(slug) + ".md";
  const fs::path from = (enabled ? disabled_dir(project) : rules_dir(project)) / file;
  const fs::path toDir = enabled ? rules_dir(project) : disabled_dir(project);
  std::error_code ec;
  // No file on the side it would leave counts as done, which makes a repeated switch harmless.
  if (!fs::exists(from, ec)) return {};
  fs::create_directories(toDir, ec);
  if (ec) return core::fail(os_error(ec));
  // The move replaces a file of the same slug already in the target folder.
  fs::rename(from, toDir / file, ec);
  if (ec) return core::fail(os_error(ec));
  return {};
}

core::Status remove_injected_rule(const fs::path& project, std::string_view slug) {
  if (core::Status s = check_slug(slug); !s) return s;
  const std::string file = std::string(slug) + ".md";
  // Both places are cleared, since a disabled copy left behind would reappear in the list.
  for (const fs::path& path : {rules_dir(project) / file, disabled_dir(project) / file}) {
    std::error_code ec;
    if (!fs::exists(path, ec)) continue;
    fs::remove(path, ec);
    if (ec) return core::fail(os_error(ec));
  }
  return {};
}

}  // namespace quelt_lib::rules
