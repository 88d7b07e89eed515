// Texts that several parts of engineering answer with.
#pragma once

namespace quelt_lib::engineering {

// A child's output or a file that was read whole but is not UTF-8.
inline constexpr const char* kStreamNotUtf8 = "stream did not contain valid UTF-8";

}  // namespace quelt_lib::engineering
