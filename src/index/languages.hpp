// The twelve languages of the code index, chosen by file extension, with the queries each runs,
// and the small text rules of tag extraction.
#pragma once

#include <string>
#include <string_view>

struct TSLanguage;

namespace quelt_lib::index {

struct LangConfig {
  std::string_view name;  // the `lang` column: c, cpp, csharp, go, java, javascript, php, ...
  const TSLanguage* (*grammar)();
  std::string_view tagsQuery;
  std::string_view importsQuery;  // captures all named "module"; empty for none
  std::string_view inheritsQuery;  // captures "child" and "parent"; empty for none
};

// `extension` as file_extension_lower gives it; nullptr for an extension of no language.
const LangConfig* lang_config_for_extension(std::string_view extension);
// By language name ("tsx", "csharp"...); nullptr for another name.
const LangConfig* lang_config_by_name(std::string_view name);

// The text after the last "." of the last component, ASCII letters lower-cased; empty for no dot,
// a leading dot only (".env"), ".." or an extension that is not UTF-8.
std::string file_extension_lower(std::string_view path);

// The longest prefix of whole UTF-8 characters within `limit` bytes.
std::string_view truncate_at_char_boundary(std::string_view text, size_t limit);

// "ns::Base<T>" gives "Base", "pkg.Outer.Inner" gives "Inner".
std::string normalize_type_name(std::string_view text);

}  // namespace quelt_lib::index
