// Number texts for the record reader's messages; private to core.
#pragma once

#include <string>

namespace quelt_lib::core::json::detail {

// Shortest round-trip digits, laid out positionally for moderate exponents and always with a
// decimal point there, so that 45913.0 reads as a float in messages.
std::string float_text(double d);

}  // namespace quelt_lib::core::json::detail
