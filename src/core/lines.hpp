// The lines of a text: each "\n" ends one, and a "\r" at the end of a line goes with it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quelt_lib::core::text {

// DropEmpty: no line after a final "\n", none for "". KeepEmpty: every piece between the "\n"s,
// so "a\n" gives "a" and "", and "" gives one empty line.
enum class LastLine { DropEmpty, KeepEmpty };
std::vector<std::string_view> split_lines(std::string_view text, LastLine last = LastLine::DropEmpty);

// The text up to its first "\n", without a "\r" before it.
std::string_view first_line(std::string_view text);
// The first line that is not blank, trimmed; "" when there is none.
std::string_view first_nonblank_line(std::string_view text);
// That line cut to `n` code points, `ellipsis` appended when cut.
std::string first_line_cut(std::string_view text, size_t n, std::string_view ellipsis = "");

}  // namespace quelt_lib::core::text
