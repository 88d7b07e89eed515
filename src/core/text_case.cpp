// Full Unicode case mapping, apart from the rest of core/text: only this needs ICU, so a program
// that validates or trims text links no ICU.
#include "core/text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace quelt_lib::core::text {

std::string to_lower(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace quelt_lib::core::text
