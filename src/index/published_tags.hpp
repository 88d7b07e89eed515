// The tags queries the grammars publish, embedded at build time from their packages.
#pragma once

#include <string_view>

namespace quelt_lib::index {

// The published tags query of "c", "cpp", "go", "java", "javascript", "php", "python", "ruby",
// "rust" or "typescript"; empty for any other name.
std::string_view published_tags(std::string_view language);

}  // namespace quelt_lib::index
