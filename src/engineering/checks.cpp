/*
 * Runs a verification or review on a detached thread and writes its result into the tab's batch.
 * An installed task takes precedence over the acceptance runner's. If the thread can't be started,
 * the failure is written back through the same last step, so the batch does not keep waiting.
 */
#include "engineering/checks.hpp"

#include <utility>

#include "core/replaceable.hpp"
#include "core/thread.hpp"
#include "engineering/checks/acceptance.hpp"
#include "state/state_registry.hpp"

namespace quelt_lib::engineering {

namespace {

constexpr const char* kCheckCanceled = "检查已取消";

core::Replaceable<ChecksTask>& installed_task() {
  static auto* t = new core::Replaceable<ChecksTask>;
  return *t;
}

}  // namespace

void set_engineering_checks_task(ChecksTask task) { installed_task().set(std::move(task)); }

// A run may last 30 minutes: it gets a thread of its own instead of one of the few pool workers.
void run_engineering_checks_task(CheckRequest request) {
  std::shared_ptr<const ChecksTask> task = installed_task().get();
  // Shared because the failure path below still needs the request after the closure has been
  // handed over.
  auto shared = std::make_shared<CheckRequest>(std::move(request));
  core::Status started = core::spawn_named_detached("quelt-eng-check", [task, shared]() mutable {
    if (task && *task) {
      (*task)(std::move(*shared));
    } else {
      checks::acceptance_checks_task(std::move(*shared));
    }
  });
  if (started) return;
  auto engineering = app_registry().try_get<Engineering>();
  if (!engineering) return;
  CheckOutcome outcome;
  outcome.status = "failed";
  outcome.detail = started.error();
  finish_engineering_check(*engineering, *shared, std::move(outcome));
}

void finish_engineering_check(Engineering& engineering, const CheckRequest& request, CheckOutcome outcome) {
  {
    std::lock_guard lock(engineering.tabs.mu);
    auto it = engineering.tabs.value.find(request.tabId);
    if (it == engineering.tabs.value.end() || !it->second.batch || it->second.batch->batchId != request.batchId) {
      return;
    }
    EngineeringBatch& batch = *it->second.batch;
    // Read under the tabs lock and after the run, so a late cancel still replaces a "passed"
    // result, along with its findings and revision.
    if (request.cancelFlag && request.cancelFlag->load(std::memory_order_acquire)) {
      outcome = CheckOutcome{};
      outcome.status = "canceled";
      outcome.detail = kCheckCanceled;
    }
    if (request.review) {
      // A stale review means the content is no longer what was verified, so the earlier
      // verification loses its standing too.
      if (outcome.status == "stale") mark_outcome_stale(batch.verification);
      batch.review = std::move(outcome);
    } else {
      batch.verification = std::move(outcome);
    }
    batch.cancelFlag.reset();
  }
  emit_engineering_state(engineering, request.tabId);
}

}  // namespace quelt_lib::engineering
