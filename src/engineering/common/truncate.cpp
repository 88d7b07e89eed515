/*
 * Keeps a text's end by measuring the omitted front in characters and cutting at its byte length;
 * the note comes on top of the n characters.
 */
#include "engineering/common/truncate.hpp"

#include "core/text.hpp"

namespace quelt_lib::engineering::delivery {

std::string keep_last_chars(std::string_view text, size_t n) {
  const size_t count = core::text::char_count(text);
  if (count <= n) return std::string(text);
  const size_t omitted = count - n;
  const std::string_view head = core::text::take_chars(text, omitted);
  return "（前 " + std::to_string(omitted) + " 个字符已省略）\n" + std::string(text.substr(head.size()));
}

}  // namespace quelt_lib::engineering::delivery
