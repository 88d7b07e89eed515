// Starts the group nodes whose turn has come, over all groups of all projects, keeping at most two
// group nodes active at once.
#pragma once

#include <functional>

#include "core/result.hpp"
#include "engineering/delivery/records.hpp"

namespace quelt_lib::engineering::delivery {

inline constexpr int kMaxActiveGroupNodes = 2;
inline constexpr const char* kPreparingWorktree = "正在准备独立工作树";

// Runs after every group start and control action and after every group node finishes. Uses the
// application registry's Delivery and AppState.
core::Status dispatch_group_nodes();

// For the finaliser after a group node ends: a busy database must not leave the group stalled
// with nobody left to dispatch it, so a failed pass is tried again after a short, growing pause
// (never once the application quits). Answers the last failure.
core::Status dispatch_group_nodes_retrying();

// How a chosen node is started; start_background_delivery unless a test replaces it. An empty
// function restores the default.
using GroupNodeStarter = std::function<core::Result<Task>(Record)>;
void set_group_node_starter(GroupNodeStarter starter);

}  // namespace quelt_lib::engineering::delivery
