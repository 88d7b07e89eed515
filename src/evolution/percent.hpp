// Percentages of evolution in whole tenths: a rate compared at its bound (a drop of exactly 15.0,
// a rise of exactly 5.0) must not depend on how a double happened to round.
#pragma once

#include <cstdint>
#include <string>

namespace quelt_lib::evolution {

// part × 1000 / whole rounded half away from zero: 2 of 3 is 667 (66.7 %). `whole` > 0.
inline int64_t ratio_tenths(uint64_t part, uint64_t whole) {
  return static_cast<int64_t>((part * 2000 + whole) / (2 * whole));
}

inline double tenths_value(int64_t tenths) { return static_cast<double>(tenths) / 10.0; }

// Exactly one decimal: 667 is "66.7", -5 is "-0.5", 150 is "15.0".
inline std::string tenths_text(int64_t tenths) {
  const bool negative = tenths < 0;
  const uint64_t magnitude = negative ? static_cast<uint64_t>(-(tenths + 1)) + 1 : static_cast<uint64_t>(tenths);
  return (negative ? "-" : "") + std::to_string(magnitude / 10) + "." + std::to_string(magnitude % 10);
}

}  // namespace quelt_lib::evolution
