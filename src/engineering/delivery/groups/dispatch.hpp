// Starts the group nodes whose turn has come, over all groups of all projects, keeping at most two
// group nodes active at once.
#pragma once

#include "core/result.hpp"

namespace quelt_lib::engineering::delivery {

// Runs after every group start and control action and after every group node finishes. Uses the
// application registry's Delivery and AppState.
core::Status dispatch_group_nodes();

}  // namespace quelt_lib::engineering::delivery
