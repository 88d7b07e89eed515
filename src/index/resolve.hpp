// Import resolution: each stored import specifier tied to the project file it names, through the
// path aliases of tsconfig.json or jsconfig.json and relative specifiers, probing a fixed list of
// extensions and index files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/sqlite.hpp"

namespace quelt_lib::index {

struct PathAlias {
  std::string pattern;
  std::string target;
  bool wildcard = false;
  bool operator==(const PathAlias&) const = default;
};

// Re-resolves every import of the index in one deferred transaction, writing only the rows whose
// link changes. `project`: the folder that holds the configuration files.
core::Status resolve_imports(core::sqlite::Db& db, const std::string& project);

// The aliases of the first of tsconfig.json and jsconfig.json at the project root that parses
// (comments and trailing commas removed) and has compilerOptions.paths, in key order.
std::vector<PathAlias> load_path_aliases(const std::string& project);

// "a/./b/../c" gives "a/c", "/x//y/" gives "x/y", "../../z" gives "z".
std::string normalize_rel_path(std::string_view path);

}  // namespace quelt_lib::index
