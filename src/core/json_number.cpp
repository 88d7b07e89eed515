/*
 * Writes a double as text with the shortest digits that read back to the same value. It splits the
 * scientific form into digits and exponent, then places the decimal point itself, so finite
 * results have a fraction or an exponent.
 */
#include "core/detail/json_number.hpp"

#include <charconv>
#include <cmath>
#include <string>

namespace quelt_lib::core::json::detail {

std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);  // like "-4.5913e+04"
  std::string out;
  size_t k = 0;
  if (sci[0] == '-') {
    out += '-';
    k = 1;
  }
  const size_t e_at = sci.find('e');
  std::string digits;
  for (size_t j = k; j < e_at; ++j) {
    if (sci[j] != '.') digits += sci[j];
  }
  const int exp10 = std::stoi(sci.substr(e_at + 1));
  const int length = static_cast<int>(digits.size());
  const int point = exp10 + 1;  // digits before the decimal point
  // 45913 has 5 digits and point 5, giving 45913.0; zero gives 0.0.
  if (point >= length && point <= 16) {
    out += digits;
    out.append(static_cast<size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, static_cast<size_t>(point));
    out += '.';
    out += digits.substr(static_cast<size_t>(point));
  } else if (point > -5 && point <= 0) {
    // 0.00015 has digits 15 and point -3, so three zeros go in between.
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else {
    // Outside those ranges the exponent stays: 1e16 has point 17, 1e-6 has point -5.
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(exp10);
  }
  return out;
}

}  // namespace quelt_lib::core::json::detail
