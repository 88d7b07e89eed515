// How the scan names and skips paths below the project folder. Private to index.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelt_lib::index::detail {

// "out", ".git", "dist", "target" or "node_modules": folders the scan never enters.
bool skipped_name(std::string_view name);

// Valid UTF-8 (invalid bytes replaced) with "/" for "\".
std::string rel_text(std::string_view raw);

// The components of `path` after those of `project`, or nullopt when `project` is not a prefix.
std::optional<std::vector<std::string_view>> components_below(std::string_view project, std::string_view path);

}  // namespace quelt_lib::index::detail
