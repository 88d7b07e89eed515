// The engineering-mode records of the terminals, in memory only. Engineering mode fills the table.
#pragma once

#include <mutex>

namespace quelt_lib::engineering {

// Empty at start; the per-tab records arrive with engineering mode.
struct Engineering {
  std::mutex mu;
};

}  // namespace quelt_lib::engineering
