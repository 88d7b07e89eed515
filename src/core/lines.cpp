/*
 * Cuts text into lines without copying: the views point into the caller's text, which must outlive
 * them. Only first_line_cut returns a string of its own.
 */
#include "core/lines.hpp"

#include "core/text.hpp"

namespace quelt_lib::core::text {

namespace {

std::string_view without_cr(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text, LastLine last) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  // After a final "\n", start equals the size. For "a\n" that is 2, and KeepEmpty then allows one
  // more round, which adds the empty last line.
  while (start < text.size() || (last == LastLine::KeepEmpty && start == text.size())) {
    const size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(without_cr(text.substr(start)));
      break;
    }
    lines.push_back(without_cr(text.substr(start, lf - start)));
    start = lf + 1;
  }
  return lines;
}

// Without a "\n", find gives npos and substr takes the whole text.
std::string_view first_line(std::string_view text) { return without_cr(text.substr(0, text.find('\n'))); }

std::string_view first_nonblank_line(std::string_view text) {
  for (std::string_view line : split_lines(text)) {
    const std::string_view trimmed = trim(line);
    if (!trimmed.empty()) return trimmed;
  }
  return {};
}

std::string first_line_cut(std::string_view text, size_t n, std::string_view ellipsis) {
  return truncate_chars(first_nonblank_line(text), n, ellipsis);
}

}  // namespace quelt_lib::core::text
