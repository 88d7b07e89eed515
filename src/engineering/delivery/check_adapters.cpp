/*
 * Translates a delivery run's inputs into the request that the shared acceptance runner takes, and
 * passes the runner's outcome back unchanged. A review request starts as the plain request and
 * adds the reviewer, so both kinds carry the same folder, plan, scope, commands and cancel flag.
 */
#include "engineering/delivery/check_adapters.hpp"

#include "core/text.hpp"
#include "engineering/checks/acceptance.hpp"

namespace quelt_lib::engineering::delivery {

core::Result<CheckOutcome> run_delivery_checks(const CheckRequest& request) {
  return checks::run_acceptance_checks(request);
}

CheckRequest delivery_check_request(const DeliveryCheckInputs& inputs) {
  CheckRequest request;
  request.root = inputs.worktree.string();
  request.plan = inputs.brief;
  for (const AllowedPath& entry : inputs.scope) request.scope.push_back({entry.path.string(), entry.is_dir});
  request.commands = inputs.commands;
  request.cancelFlag = inputs.cancel;
  request.backgroundDelivery = true;
  return request;
}

// The comparison is case-sensitive after trimming: " codex " gives "codex", while "Codex", an
// empty text or no engine gives "agy".
std::string review_engine_of(const Request& request) {
  const std::string_view engine = request.reviewEngine ? core::text::trim(*request.reviewEngine) : "";
  if (engine == "claude" || engine == "codex") return std::string(engine);
  return "agy";
}

CheckRequest delivery_review_request(const DeliveryReviewInputs& inputs) {
  CheckRequest request = delivery_check_request(inputs.check);
  request.review = true;
  request.acceptedRevision = inputs.approvedVersion;
  request.reviewModel = inputs.model;
  // The request pointer may be null; the reviewer is then agy and no model hint is set.
  request.reviewer.engine = inputs.request ? review_engine_of(*inputs.request) : "agy";
  request.reviewer.agy = inputs.agy;
  // Claude Code's reviewer finds its own executable.
  if (request.reviewer.engine == "codex") request.reviewer.executable = inputs.codexExecutable;
  if (inputs.request) request.modelHint = inputs.request->sessionModel;
  return request;
}

core::Result<CheckOutcome> run_delivery_review(const DeliveryReviewInputs& inputs) {
  return run_delivery_checks(delivery_review_request(inputs));
}

}  // namespace quelt_lib::engineering::delivery
