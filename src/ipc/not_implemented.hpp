// The answer of command bodies whose subsystem is not built yet: an error, never a fake success.
#pragma once

namespace quelt_lib {

inline constexpr const char* kNotImplemented = "尚未实现";

}  // namespace quelt_lib
