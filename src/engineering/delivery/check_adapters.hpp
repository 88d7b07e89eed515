// How a delivery run calls the system's one acceptance runner: plain acceptance commands, and the
// independent review with the engine the request names. Both block the runner's own thread for
// the whole run, so they are never called from the command thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "engineering/agy_headless/config.hpp"
#include "engineering/checks.hpp"
#include "engineering/delivery/delivery.hpp"
#include "engineering/delivery/records.hpp"
#include "engineering/delivery/validation.hpp"

namespace quelt_lib::engineering::delivery {

// The runner's side of one acceptance or review run.
struct DeliveryCheckInputs {
  std::filesystem::path worktree;
  std::string brief;  // the approved plan text the reviewer reads
  std::vector<AllowedPath> scope;
  std::vector<std::vector<std::string>> commands;
  CancelFlag cancel;
};

struct DeliveryReviewInputs {
  DeliveryCheckInputs check;
  const Request* request = nullptr;  // reviewEngine and sessionModel
  std::string approvedVersion;
  std::optional<std::string> model;  // none: the reviewer's default
  AgyHeadlessConfig agy;
  std::optional<std::string> codexExecutable;  // the configured one; none when not configured
};

// The outcome of run_acceptance_checks, unchanged.
core::Result<CheckOutcome> run_delivery_checks(const CheckRequest& request);

// The acceptance request of a plain run: no reviewer, the background-delivery rule.
CheckRequest delivery_check_request(const DeliveryCheckInputs& inputs);
// "claude" and "codex" (trimmed) name those reviewers, anything else agy.
std::string review_engine_of(const Request& request);
// The review request: reviewer, model, model hint and the version the review is bound to.
CheckRequest delivery_review_request(const DeliveryReviewInputs& inputs);
core::Result<CheckOutcome> run_delivery_review(const DeliveryReviewInputs& inputs);

}  // namespace quelt_lib::engineering::delivery
