// The request of one verification or review run, and the one function through which
// `engineering_run` starts the check task: the acceptance runner's, unless a test installs its own.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engineering/agy_headless/config.hpp"
#include "engineering/engineering.hpp"

namespace quelt_lib::engineering {

struct Reviewer {
  std::string engine = "agy";  // "agy", "codex" or "claude"
  AgyHeadlessConfig agy;       // for agy
  std::optional<std::string> executable;  // for Codex and Claude Code
};

struct CheckRequest {
  Reviewer reviewer;
  std::string tabId;
  std::string batchId;
  std::string root;
  std::string plan;
  std::vector<ScopeEntry> scope;
  std::vector<std::vector<std::string>> commands;
  std::optional<std::string> reviewModel;
  std::optional<std::string> reviewFallbackModel;
  std::optional<std::string> acceptedRevision;
  std::optional<std::string> modelHint;  // passed to an agy reviewer only
  CancelFlag cancelFlag;
  bool limitCargoJobs = false;
  bool review = false;
  bool backgroundDelivery = false;  // the stricter blocking rule of a delivery review
};

using ChecksTask = std::function<void(CheckRequest request)>;

// Starts the check task for the request; returns at once. The task writes its outcome into the
// batch it names (if that batch is still the tab's), clears the batch's cancel flag and emits.
void run_engineering_checks_task(CheckRequest request);

// Replaces the acceptance runner's task (tests hold theirs).
void set_engineering_checks_task(ChecksTask task);

// The task's last step, for any task: the outcome replaces the batch's review (a review run) or
// verification, the cancel flag is cleared, and the state is emitted. A batch that is gone or was
// replaced drops the outcome; a set cancel flag turns it into "canceled".
void finish_engineering_check(Engineering& engineering, const CheckRequest& request, CheckOutcome outcome);

}  // namespace quelt_lib::engineering
