// A group's integration node: the node's acceptance commands on the combined, staged changes of
// its predecessors, holding the acceptance slot for the whole run. Nothing is committed or merged.
#pragma once

#include <filesystem>

#include "core/result.hpp"
#include "engineering/delivery/records.hpp"
#include "engineering/delivery/runner.hpp"

namespace quelt_lib::engineering::delivery {

// Called by the runner after its entry steps for a record whose `dag` has `integration` set.
core::Status run_integration_node(Record& record, const std::filesystem::path& worktree, const RunContext& run);

}  // namespace quelt_lib::engineering::delivery
