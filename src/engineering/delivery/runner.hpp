// One delivery run: worktree, implementer, scope checks, acceptance, independent review, repairs,
// and the commit or the ready artifact. Blocks its caller's thread (the run's own) until the run
// ends; the final stage after a failure is the finaliser's to write.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "engineering/agy_headless/config.hpp"
#include "engineering/delivery/delivery.hpp"
#include "engineering/delivery/records.hpp"
#include "engineering/delivery/task_checks.hpp"  // kRunCanceled
#include "state/app_state.hpp"

namespace quelt_lib::engineering::delivery {

// What one run borrows from the start for its whole length.
struct RunContext {
  CancelFlag cancel;
  AgyHeadlessConfig agy;                       // snapshot taken at the start
  std::optional<std::string> codexExecutable;  // the configured Codex program; none: resolved
  std::shared_ptr<AppState> app;               // null in tests that need no state
};

inline constexpr const char* kNewChangeBeforeStaging = "暂存前发现新的文件改动，请重新检查批准范围";

// Stages every unstaged and untracked path of the worktree, all of which must be among `tested`
// (the change that passed the scope check): a file that appeared since is refused, not staged.
core::Status stage_tested_change(const std::filesystem::path& worktree, const PathSet& tested);

// Success, or the run's error text. Every stage it reaches is saved on `record` as it goes.
core::Status run_delivery_task(Record& record, const RunContext& run);

}  // namespace quelt_lib::engineering::delivery
