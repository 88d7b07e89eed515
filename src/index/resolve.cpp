/*
 * Links import rows to the files they name and stores the link in the database. resolve_imports
 * loads the known paths and the project's path aliases, turns each specifier into a base path
 * relative to the project root, and probes that base among the known paths with a series of
 * suffixes. Probing uses only the paths in the files table, never the disk. Changed links are
 * gathered while reading and written afterwards in one transaction.
 */
#include "index/resolve.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <unordered_map>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace quelt_lib::index {

namespace {

using core::sqlite::Step;

// 8 MiB. A longer configuration file is treated as unusable, not parsed in part.
constexpr size_t kConfigFileLimit = 8 << 20;
// The order is the priority: with a.ts and a.js both known, "./a" goes to a.ts.
constexpr const char* kExtensions[] = {".ts", ".tsx", ".d.ts", ".js", ".jsx", ".mjs", ".cjs",
                                       ".vue", ".py", ".go", ".rs", ".php", ".java", ".rb"};
// Tried only after the extensions, so a.py wins over a/index.ts. The leading slash is needed
// because a base never ends in one.
constexpr const char* kIndexFiles[] = {"/index.ts", "/index.tsx", "/index.js", "/index.jsx", "/index.mjs"};

// Comments outside double-quoted strings left out ("//" to the line break, "/*" past "*/").
std::string strip_comments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      out += c;
      // Copies the escaped character along with its backslash, so that \" does not end the string.
      if (c == '\\' && i + 1 < text.size()) {
        out += text[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      out += c;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      size_t nl = text.find('\n', i);
      if (nl == std::string_view::npos) break;
      // The loop's own step then lands on the line break, which is kept.
      i = nl - 1;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      size_t close = text.find("*/", i + 2);
      if (close == std::string_view::npos) break;
      i = close + 1;
    } else {
      out += c;
    }
  }
  return out;
}

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Every "," whose next non-blank character is "}" or "]"; strings are not looked at.
std::string strip_trailing_commas(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ',') {
      size_t j = i + 1;
      while (j < text.size() && json_space(text[j])) ++j;
      // Only the comma is dropped; the blanks after it are copied by the following rounds.
      if (j < text.size() && (text[j] == '}' || text[j] == ']')) continue;
    }
    out += text[i];
  }
  return out;
}

std::string trim_trailing(std::string s, char c) {
  while (!s.empty() && s.back() == c) s.pop_back();
  return s;
}

// Tells "unusable" from "no aliases": nullopt lets the caller go on to the next file, while an
// empty "paths" object gives an empty list and ends the search.
std::optional<std::vector<PathAlias>> aliases_from(const std::filesystem::path& file) {
  core::Result<core::FileRead> read = core::read_file_limited(file, kConfigFileLimit);
  if (!read || read->truncated || !core::text::is_valid_utf8(read->bytes)) return std::nullopt;
  core::json::ParseOptions options;
  options.keep_duplicates = false;
  options.track_positions = false;
  core::Result<core::json::Value> doc = core::json::parse(strip_trailing_commas(strip_comments(read->bytes)), options);
  if (!doc || !doc->is_object()) return std::nullopt;
  const core::json::Value* compiler = doc->find("compilerOptions");
  if (compiler == nullptr || !compiler->is_object()) return std::nullopt;
  const std::string* base = core::json::string_member(*compiler, "baseUrl");
  std::string base_url = base ? *base : ".";
  const core::json::Value* paths = compiler->find("paths");
  if (paths == nullptr || !paths->is_object()) return std::nullopt;
  // Orders the aliases by key, which fixes the order import_base tries them in. The values are
  // pointers into doc, which outlives the map.
  std::map<std::string, const core::json::Value*> sorted;
  for (const core::json::Member& m : paths->members()) sorted[m.key] = &m.value;
  std::vector<PathAlias> out;
  for (const auto& [key, value] : sorted) {
    // Only the first target of an alias is used; an entry that does not start with a string is
    // skipped.
    if (!value->is_array() || value->items().empty() || !value->items().front().is_string()) continue;
    PathAlias alias;
    alias.wildcard = !key.empty() && key.back() == '*';
    alias.pattern = alias.wildcard ? trim_trailing(key, '*') : key;
    std::string target = alias.wildcard ? trim_trailing(value->items().front().str(), '*') : value->items().front().str();
    if (base_url != ".") target = base_url + "/" + target;
    std::string normal = normalize_rel_path(target);
    // An empty path is the project root and stays empty, since adding a slash would make "/".
    // Otherwise a wildcard target ends in one slash, ready for the rest of the specifier, and an
    // exact one loses it again below.
    target = normal.empty() ? std::string() : core::text::replace_all(normal + "/", "//", "/");
    alias.target = alias.wildcard ? target : trim_trailing(target, '/');
    out.push_back(std::move(alias));
  }
  return out;
}

// The probing base of one specifier, or nullopt when it stays unresolved.
std::optional<std::string> import_base(const std::vector<PathAlias>& aliases, std::string_view importer,
                                       std::string_view module) {
  // The first alias that matches decides, even if no file is found under its target.
  for (const PathAlias& a : aliases) {
    if (a.wildcard && module.starts_with(a.pattern)) {
      return normalize_rel_path(a.target + std::string(module.substr(a.pattern.size())));
    }
    if (!a.wildcard && module == a.pattern) return normalize_rel_path(a.target);
  }
  // A specifier that matches no alias and does not start with a dot, such as a package name, stays
  // unresolved.
  if (!module.starts_with(".")) return std::nullopt;
  size_t slash = importer.rfind('/');
  std::string joined;
  if (slash == std::string_view::npos || slash == 0 || importer.substr(0, slash) == ".") {
    joined = std::string(module);
  } else {
    // "../b" imported from "src/ui/a.ts" becomes "src/ui/../b", then "src/b". An importer in the
    // root has no folder to put in front.
    joined = std::string(importer.substr(0, slash)) + "/" + std::string(module);
  }
  return normalize_rel_path(joined);
}

}  // namespace

std::string normalize_rel_path(std::string_view path) {
  std::vector<std::string_view> kept;
  size_t i = 0;
  // Ends because i becomes size + 1 after the last segment; the pass at i == size sees an empty
  // segment, which is skipped.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." with nothing left to remove is dropped, so the result never climbs above the root:
      // "../../x" gives "x".
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(seg);
  }
  std::string out;
  for (std::string_view seg : kept) {
    if (!out.empty()) out += '/';
    out += seg;
  }
  return out;
}

std::vector<PathAlias> load_path_aliases(const std::string& project) {
  // The first usable file wins, and the aliases of the two are not merged.
  for (const char* name : {"tsconfig.json", "jsconfig.json"}) {
    if (std::optional<std::vector<PathAlias>> aliases = aliases_from(std::filesystem::path(project) / name)) {
      return *aliases;
    }
  }
  return {};
}

core::Status resolve_imports(core::sqlite::Db& db, const std::string& project) {
  std::unordered_map<std::string, int64_t> files;
  {
    // The block ends this statement before the next query is prepared.
    core::Result<core::sqlite::Stmt> stmt = db.prepare("SELECT id, rel_path FROM files");
    QUELT_RETURN_IF_ERROR(stmt);
    for (;;) {
      core::Result<Step> step = stmt->step();
      QUELT_RETURN_IF_ERROR(step);
      if (*step == Step::Done) break;
      files.emplace(stmt->column_text(1), stmt->column_int(0));
    }
  }
  std::vector<PathAlias> aliases = load_path_aliases(project);
  struct Link {
    int64_t id;
    std::optional<int64_t> target;
  };
  // Collected here and written after the reading statement is gone, so the imports table is not
  // updated while it is being walked.
  std::vector<Link> changed;
  {
    core::Result<core::sqlite::Stmt> stmt = db.prepare(
        "SELECT i.id, f.rel_path, i.module, i.resolved_file_id FROM imports i JOIN files f ON f.id = i.file_id");
    QUELT_RETURN_IF_ERROR(stmt);
    // Kept outside the loop so its buffer is reused for the many probes.
    std::string probe;
    for (;;) {
      core::Result<Step> step = stmt->step();
      QUELT_RETURN_IF_ERROR(step);
      if (*step == Step::Done) break;
      std::optional<int64_t> target;
      if (std::optional<std::string> base = import_base(aliases, stmt->column_text(1), stmt->column_text(2));
          base && !base->empty()) {
        auto find = [&](std::string_view suffix) {
          probe = *base;
          probe += suffix;
          auto it = files.find(probe);
          if (it != files.end()) target = it->second;
          return target.has_value();
        };
        // The name as written comes first, for specifiers that already have an extension. For base
        // "src/util" the probes go on with src/util.ts, src/util.tsx and so on, and end with
        // src/util/index.mjs.
        if (!find("")) {
          for (const char* ext : kExtensions) {
            if (find(ext)) break;
          }
        }
        if (!target) {
          for (const char* index : kIndexFiles) {
            if (find(index)) break;
          }
        }
      }
      // nullopt stands for NULL on both sides, so an import that no longer resolves differs from
      // its stored id and is reset to NULL.
      std::optional<int64_t> current;
      if (!stmt->column_is_null(3)) current = stmt->column_int(3);
      // Only a link that changes is written: the outcome equals writing every row.
      if (current != target) changed.push_back(Link{stmt->column_int(0), target});
    }
  }
  // Without changes no transaction is begun at all.
  if (changed.empty()) return {};
  core::Result<core::sqlite::Transaction> tx = core::sqlite::Transaction::begin(db, core::sqlite::Transaction::Mode::Deferred);
  QUELT_RETURN_IF_ERROR(tx);
  core::Result<core::sqlite::Stmt> set_resolved_import = db.prepare("UPDATE imports SET resolved_file_id = ?1 WHERE id = ?2");
  QUELT_RETURN_IF_ERROR(set_resolved_import);
  for (const Link& link : changed) {
    if (link.target) {
      set_resolved_import->bind(1, *link.target);
    } else {
      set_resolved_import->bind_null(1);
    }
    set_resolved_import->bind(2, link.id);
    if (core::Status s = set_resolved_import->run(); !s) return s;
    // SQLite refuses new bindings on a statement that has run until it is reset.
    if (core::Status s = set_resolved_import->reset(); !s) return s;
  }
  return tx->commit();
}

}  // namespace quelt_lib::index
