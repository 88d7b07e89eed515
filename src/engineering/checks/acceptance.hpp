// The system's one acceptance runner: the approved commands (or the independent review) on a
// worktree whose content version is proven before and after, so that a result names the exact
// content it was obtained on.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "core/result.hpp"
#include "engineering/checks.hpp"
#include "agy/worker/run_utils.hpp"

namespace quelt_lib::engineering::checks {

inline constexpr const char* kAcceptanceCanceled = "验收已取消";
inline constexpr const char* kReviewRevisionDiffers = "当前版本与已验收版本不同，请重跑 VERIFY";
inline constexpr const char* kChangedDuringCheck = "检查期间 Worktree 内容发生变化，需重跑验收";
inline constexpr const char* kRunDirLabel = "engineering";

// The independent reviewer: reads the change of `request.root` in the empty run folder.
using IndependentReviewer =
    std::function<core::Result<CheckOutcome>(const CheckRequest& request, const std::filesystem::path& runDirectory)>;
// Delivery installs the real reviewer; tests and the harness install a scripted one. Without any,
// a review fails with kNotImplemented.
void set_independent_reviewer(IndependentReviewer reviewer);
core::Result<CheckOutcome> run_independent_review(const CheckRequest& request, const std::filesystem::path& runDirectory);

// Blocking, on the caller's thread. An error text: the run was not carried out or not proven.
core::Result<CheckOutcome> run_acceptance_checks(const CheckRequest& request);

// worktree_version_proof, with an escaping exception turned into its text.
core::Result<std::string> prove_worktree_version(const std::filesystem::path& folder);

// The same reader as the run utilities' log tail.
inline constexpr auto& read_output_tail = runtime::worker::read_log_tail;

// The check task that `engineering_run` starts: the run, then its write-back into the batch.
void acceptance_checks_task(CheckRequest request);

}  // namespace quelt_lib::engineering::checks
