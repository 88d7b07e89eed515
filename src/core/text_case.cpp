// Full Unicode case mapping and character properties, apart from the rest of core/text: only these
// need ICU, so a program that validates or trims text links no ICU.
#include "core/text.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace quelt_lib::core::text {

std::string to_lower(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string fold_compatibility(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  if (U_SUCCESS(status)) {
    icu::UnicodeString normalised = nfkc->normalize(u, status);
    if (U_SUCCESS(status)) u = normalised;
  }
  // Invisible characters that split a word without showing: zero-width space, joiners, word
  // joiner, byte-order mark, soft hyphen.
  for (const char16_t hidden : {u'\u200B', u'\u200C', u'\u200D', u'\u2060', u'\uFEFF', u'\u00AD'}) {
    u.findAndReplace(icu::UnicodeString(hidden), icu::UnicodeString());
  }
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool is_alphanumeric(char32_t cp) {
  const UChar32 c = static_cast<UChar32>(cp);
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const int8_t type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace quelt_lib::core::text
