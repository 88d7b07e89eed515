// Unicode text helpers: trimming by White_Space, code-point counts and cuts, lossy UTF-8, and case
// mapping over ICU.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quelt_lib::core::text {

bool is_valid_utf8(std::string_view bytes);
// The reason given when a file we must read whole is not UTF-8.
inline constexpr const char kNotUtf8[] = "内容不是有效的 UTF-8 文本";
// Appends one code point (at most U+10FFFF) as UTF-8.
void append_utf8(std::string& out, char32_t cp);
// Invalid sequences become U+FFFD, one per maximal invalid subpart.
std::string from_utf8_lossy(std::string_view bytes);

// Strips leading/trailing characters with the Unicode White_Space property (input: UTF-8).
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
bool is_blank(std::string_view s);
// Any character with the White_Space property, anywhere.
bool has_white_space(std::string_view s);
// Every `c` at both ends removed (the others left).
std::string_view trim_char(std::string_view s, char c);
// Splits at runs of White_Space and joins the non-empty pieces with one ASCII space.
std::string collapse_white_space(std::string_view s);
// Every occurrence of `from` (non-empty) replaced, left to right, without rescanning the inserts.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

size_t char_count(std::string_view s);                        // code points
std::string_view take_chars(std::string_view s, size_t n);    // first n code points, never split
// First n code points; when cut, `ellipsis` is appended.
std::string truncate_chars(std::string_view s, size_t n, std::string_view ellipsis = "");

// The code points of the text; invalid sequences become U+FFFD as in from_utf8_lossy.
std::u32string code_points(std::string_view s);

// Alphabetic or numeric in the Unicode sense (the Alphabetic property, or a general category
// Nd, Nl or No), over ICU.
bool is_alphanumeric(char32_t cp);

// A C0 control, DEL or a C1 control (U+0080 to U+009F).
bool has_control_character(std::string_view s);

// How many of the "."-separated pieces read as a number from 0 to 255 (digits after at most one
// "+", leading zeros allowed): four or more make a run look like a dotted address.
size_t octet_pieces(std::string_view s);

std::string to_lower(std::string_view s);        // full Unicode lower-casing
// NFKC with the zero-width characters removed: "ｔｏｋｅｎ" and "to\u200bken" read "token".
std::string fold_compatibility(std::string_view s);
std::string ascii_lower(std::string_view s);     // A-Z only

// Equal when only the case of A-Z differs. Header-only: the shell library, which links no ICU,
// uses it too.
inline bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace quelt_lib::core::text
