// Keeps proven results honest: every few seconds each worktree with a "passed" verification or a
// "completed" review is proven again, and results of a content that has since changed turn stale.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "core/result.hpp"
#include "engineering/engineering.hpp"

namespace quelt_lib::engineering {

inline constexpr std::chrono::seconds kReproofInterval{3};

using VersionProof = std::function<core::Result<std::string>(const std::filesystem::path& folder)>;

// One pass: a snapshot of the watched items under the tabs lock, one proof per root folder
// without it, then each changed item marked under the lock if its batch and revision are still
// the ones seen. A failed proof counts as a changed version.
void watch_engineering_results(Engineering& engineering, const VersionProof& proof);
void watch_engineering_results(Engineering& engineering);

// Starts, once per process, the named thread that runs a pass over the registry's Engineering
// 3 s after the end of the previous one, for ever. A pass that throws is ignored.
core::Status engineering_background_task();

}  // namespace quelt_lib::engineering
