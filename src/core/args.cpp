/*
 * Looks up switches and options in an argument list, parses bounded numbers, reads environment
 * text and quotes arguments for a shell. The functions keep no state, and lookups take the first
 * exact match.
 */
#include "core/args.hpp"

#include <algorithm>
#include <cstdlib>

#include "core/text.hpp"

namespace quelt_lib::core::args {

bool has(const std::vector<std::string>& args, std::string_view name) {
  return std::find(args.begin(), args.end(), name) != args.end();
}

std::optional<std::string> value(const std::vector<std::string>& args, std::string_view name) {
  auto it = std::find(args.begin(), args.end(), name);
  if (it == args.end() || it + 1 == args.end()) return std::nullopt;
  // Taken as it stands, even if it looks like a switch: "--a" in {"--a", "--b"} yields "--b".
  return *(it + 1);
}

std::string shell_quote(std::string_view arg) {
  // Letters (non-ASCII ones too), digits and the punctuation no shell expands; anything else
  // (blank, quote, $, *, ~ …) is quoted so the text stays one word.
  const bool plain = !arg.empty() && std::all_of(arg.begin(), arg.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-_./:=+,@%").find(c) != std::string_view::npos;
  });
  if (plain) return std::string(arg);
  std::string out = "'";
  for (char c : arg) {
    // Single quotes allow no escape inside, so the quote is closed, an escaped one added, and a
    // new one opened.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::string shell_words(const std::vector<std::string>& argv) {
  std::string out;
  for (const std::string& arg : argv) {
    // An empty argument is quoted as two characters, so `out` is empty only before the first word.
    if (!out.empty()) out += ' ';
    out += shell_quote(arg);
  }
  return out;
}

std::optional<uint64_t> parse_unsigned(std::string_view text, uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so nothing overflows. With max 65535 and n 6553, digit 5 passes,
    // but 6 fails as (65535 - 6) / 10 is 6552.
    if (digit > max || n > (max - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace quelt_lib::core::args
