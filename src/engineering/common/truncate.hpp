// Long texts handed to an agent keep their end, where the newest material is, behind a note of
// how much was left out.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quelt_lib::engineering::delivery {

// Counts characters: more than n become "（前 <m> 个字符已省略）\n" and the last n.
std::string keep_last_chars(std::string_view text, size_t n);

}  // namespace quelt_lib::engineering::delivery
