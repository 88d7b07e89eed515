// The limits of an approved scope and of its acceptance commands, shared by a terminal batch's
// approval and a delivery request's checks.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace quelt_lib::engineering {

inline constexpr size_t kMaxScopeEntries = 256;
inline constexpr size_t kMaxCommands = 20;
inline constexpr size_t kMaxArguments = 64;
inline constexpr size_t kMaxArgumentBytes = 4096;

// True as soon as one argv list is empty, has more than 64 arguments, a blank first argument, or
// an argument beyond 4096 bytes or holding a NUL byte.
bool acceptance_argv_invalid(const std::vector<std::vector<std::string>>& commands);

}  // namespace quelt_lib::engineering
