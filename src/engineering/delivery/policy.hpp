// A delivery request's danger flags: the screen of engineering/common/policy over its commands and
// allowed scope.
#pragma once

#include <vector>

#include "engineering/common/policy.hpp"
#include "engineering/delivery/records.hpp"

namespace quelt_lib::engineering::delivery {

inline std::vector<Flag> request_danger_flags(const Request& request) {
  return danger_flags(request.commands, request.scope);
}

}  // namespace quelt_lib::engineering::delivery
