/*
 * Turns a pending delivery run into a running delivery, at most once. scheduler_approve makes the
 * first checks, registers the run id and passes an ApprovalContext to consume_run_approval. There
 * the expert's revision is compared, one transaction checks the stored run again and marks it
 * running, and the delivery starts after the commit. The experts lock, when taken, is held from
 * the comparison to the end of that transaction, so no holder of the lock can change the expert in
 * between. A failed start is written back in a further transaction that marks the run failed.
 */
#include "scheduler/approval.hpp"

#include <mutex>
#include <thread>

#include "agents/experts.hpp"
#include "core/text.hpp"
#include "engineering/delivery/admission.hpp"
#include "engineering/delivery/delivery.hpp"
#include "engineering/delivery/run_start.hpp"
#include "scheduler/runs.hpp"
#include "scheduler/store.hpp"

namespace quelt_lib::scheduler {

namespace {

namespace dl = engineering::delivery;

std::mutex phaseHookMu;
std::function<void(ApprovalPhase)> phaseHook;

void phase_ended(ApprovalPhase phase) {
  // The hook is copied under the mutex and called outside it, so it may block or set another hook
  // without a deadlock.
  std::function<void(ApprovalPhase)> hook;
  {
    std::lock_guard lock(phaseHookMu);
    hook = phaseHook;
  }
  if (hook) hook(phase);
}

// Phase A: the snapshot's revision is still the stored one. On success `held` keeps the experts
// lock until the consume transaction has ended.
core::Status check_expert_revision(const ApprovalContext& context, std::unique_lock<std::mutex>& held) {
  // A run without an expert passes with `held` left empty, so no lock spans its transaction.
  if (!context.expertId) return {};
  const core::json::ordered_json* revision = nullptr;
  // The snapshot must be an object with a string revision. The pointer refers into context.expert,
  // which must stay unchanged while it is used.
  if (context.expert && context.expert->is_object()) {
    auto found = context.expert->find("revision");
    if (found != context.expert->end() && found->is_string()) revision = &*found;
  }
  if (revision == nullptr) return core::fail(kNoExpertRevision);
  agents::ExpertsLock& lock = agents::experts_lock();
  std::unique_lock<std::mutex> taken(lock.mu);
  if (lock.broken) return core::fail(agents::kExpertsLockBroken);
  const std::string wanted = revision->get<std::string>();
  // An empty revision counts as changed, even if the stored preset's revision is empty too.
  if (wanted.empty()) return core::fail(kExpertChanged);
  core::Result<agents::ExpertStore> store = agents::experts_store_load();
  QUELT_RETURN_IF_ERROR(store);
  auto project = store->find(context.projectPath);
  if (project == store->end()) return core::fail(kExpertChanged);
  for (const agents::ExpertPreset& preset : project->second) {
    // Id and revision must both match: a snapshot at "r1" is refused once the preset is stored at
    // "r2". On a refusal `taken` unlocks when it goes out of scope.
    if (preset.id == *context.expertId && preset.revision == wanted) {
      held = std::move(taken);
      return {};
    }
  }
  return core::fail(kExpertChanged);
}

// Invalidation 3: what the run recorded is what the task gives now.
std::optional<std::string> snapshot_mismatch(const ScheduledRun& run, const ScheduledTask& task,
                                             const ValidatedTask& now) {
  // The version alone catches every save, pause and resume: a run made at version 3 no longer
  // matches a task at 4. The other comparisons catch what can change without a new version, such
  // as the repository's base or the expert.
  const bool same = run.version == task.version && run.taskId == task.id && run.workDir == task.workDir &&
                    run.projectPath == task.projectPath && run.expertId == task.expertId &&
                    run.expert == now.expert && run.base == now.base &&
                    request_json(run.request) == request_json(now.request);
  if (same) return std::nullopt;
  return std::string(kSnapshotChanged);
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

// Phase B. Success: the run as consumed. A failure with `failed` set was recorded on the run.
core::Result<ScheduledRun> consume_in_transaction(ApprovalContext& context, const core::Status& expertCheck,
                                                  bool& failed) {
  core::sqlite::Db& db = *context.db;
  core::Result<core::sqlite::Transaction> tx = core::sqlite::Transaction::begin(db);
  QUELT_RETURN_IF_ERROR(tx);
  core::Result<ScheduledRun> run = load_run(db, context.runId);
  QUELT_RETURN_IF_ERROR(run);
  // This check, inside the transaction, makes the approval single-use: a second one finds the run
  // running or failed instead of pending.
  if (run->status != run_status::kPending) return core::fail(kApprovalSpent);
  core::Result<ScheduledTask> task = load_scheduled_task(db, run->taskId);
  QUELT_RETURN_IF_ERROR(task);

  // The first reason found wins: the expert, then the validation, then the snapshot. The
  // comparison comes last because it needs the value that a failed validation does not have.
  std::optional<std::string> invalid;
  if (!expertCheck) invalid = expertCheck.error();
  else if (!context.validated) invalid = context.validated.error();
  else invalid = snapshot_mismatch(*run, *task, *context.validated);
  if (invalid) {
    // An invalid run is closed for good, so this failure is committed and `failed` tells the
    // caller that the store changed. The refusals below write nothing and leave the run pending,
    // so the user can approve again with the missing flags acknowledged.
    QUELT_TRY(finish_run(db, *run, run_status::kFailed, *invalid));
    QUELT_TRY(tx->commit());
    failed = true;
    return core::fail(*invalid);
  }

  if (!run->request) return core::fail(kNoRequest);
  const std::vector<std::string> open = dl::unacknowledged_flags(*run->request, context.ackFlags);
  if (!open.empty()) return core::fail(std::string(kFlagsToAcknowledge) + join_lines(open));

  // The delivery takes the run's own id, so the link can be stored before the delivery exists.
  run->deliveryId = run->id;
  run->status = run_status::kRunning;
  run->detail = kDelivering;
  QUELT_TRY(update_run(db, *run));
  QUELT_TRY(tx->commit());
  return run;
}

core::Status record_start_failure(core::sqlite::Db& db, const std::string& runId, const std::string& error) {
  core::Result<core::sqlite::Transaction> tx = core::sqlite::Transaction::begin(db);
  QUELT_RETURN_IF_ERROR(tx);
  core::Result<ScheduledRun> run = load_run(db, runId);
  QUELT_RETURN_IF_ERROR(run);
  // No delivery came of the start, so the id stored by the consume is taken back.
  run->deliveryId.reset();
  QUELT_TRY(finish_run(db, *run, run_status::kFailed, error));
  return tx->commit();
}

// Phase C: the delivery starts after the commit. A run left running with a delivery id and no
// delivery task would block its task's save, pause and delete, so a busy store is tried again
// as the delivery runner tries its final write.
core::Result<dl::Task> start_delivery(ApprovalContext& context, const ScheduledRun& run) {
  // The lambda catches the early returns of QUELT_TRY in `started`, so each refusal below is
  // recorded on the run like a failed start.
  core::Result<dl::Task> started = [&]() -> core::Result<dl::Task> {
    QUELT_TRY(ensure_project_registered(*context.app.state, run.projectPath));
    if (!run.request) return core::fail(kNoRequest);
    if (!run.base) return core::fail(kNoBase);
    // The run was registered in this Delivery: the start must find it there.
    const dl::DeliveryStart start{context.app.delivery, context.app.state, nullptr};
    return dl::confirm_delivery_proposal(start, run.projectPath, run.workDir, *run.request, run.base, std::nullopt,
                                         context.ackFlags, run.id);
  }();
  if (started) {
    phase_ended(ApprovalPhase::Started);
    return started;
  }
  core::Status recorded = record_start_failure(*context.db, run.id, started.error());
  auto pause = dl::kFinalWriteFirstPause;
  // The pause doubles after each wait: p, 2p, 4p. If every try fails, the caller gets the
  // recording's error instead of the start's.
  for (int retry = 0; !recorded && retry < dl::kFinalWriteRetries; ++retry) {
    std::this_thread::sleep_for(pause);
    pause *= 2;
    recorded = record_start_failure(*context.db, run.id, started.error());
  }
  if (!recorded) return core::fail(recorded.error());
  phase_ended(ApprovalPhase::Started);
  emit_scheduler_changed();
  return started;
}

}  // namespace

// Two absent requests compare equal, since both give "null".
std::string request_json(const std::optional<Request>& request) {
  return request ? dl::serialize_request(*request) : std::string("null");
}

core::Result<dl::Task> consume_run_approval(ApprovalContext& context) {
  std::unique_lock<std::mutex> expertsHeld;
  const core::Status expertCheck = check_expert_revision(context, expertsHeld);
  // The hook runs with the experts lock still held when an expert was checked, so it must not take
  // that lock itself.
  phase_ended(ApprovalPhase::Checked);
  bool failed = false;
  core::Result<ScheduledRun> consumed = consume_in_transaction(context, expertCheck, failed);
  // The lock is let go before the event and the start, which may take long. It is not owned when
  // there was no expert or the check failed, and unlock would then throw.
  if (expertsHeld.owns_lock()) expertsHeld.unlock();
  if (!consumed) {
    if (failed) emit_scheduler_changed();
    return core::fail(consumed.error());
  }
  phase_ended(ApprovalPhase::Consumed);
  emit_scheduler_changed();
  return start_delivery(context, *consumed);
}

void set_approval_phase_hook(std::function<void(ApprovalPhase)> hook) {
  std::lock_guard lock(phaseHookMu);
  phaseHook = std::move(hook);
}

core::Result<dl::Task> scheduler_approve(const SchedulerApp& app, const std::string& runId,
                                         const std::vector<std::string>& ackFlags) {
  core::Result<core::sqlite::Db> db = open_scheduler_store();
  QUELT_RETURN_IF_ERROR(db);
  core::Result<ScheduledRun> run = load_run(*db, runId);
  QUELT_RETURN_IF_ERROR(run);
  // An early refusal outside the transaction; the consume repeats it on a fresh read.
  if (run->status != run_status::kPending) return core::fail(kApprovalSpent);
  core::Result<ScheduledTask> task = load_scheduled_task(*db, run->taskId);
  QUELT_RETURN_IF_ERROR(task);
  // A failed validation is carried along, not returned, so that the consume can record it on the
  // run. The context points at the local db and must not outlive this call.
  ApprovalContext context{ackFlags,       validate_scheduled_task(*app.state, *task),
                          run->projectPath, run->expertId,
                          run->expert,    &*db,
                          runId,          app};
  if (!app.delivery) return core::fail(dl::kClientQuitting);
  // Registration comes before the consume because the start looks the run up in this Delivery. A
  // refusal here leaves the run pending.
  QUELT_RETURN_IF_ERROR(dl::register_running_delivery(*app.delivery, runId));
  core::Result<dl::Task> started = consume_run_approval(context);
  // After a successful start the entry stays in place for the delivery now under way.
  if (!started) dl::finish_running_task(*app.delivery, runId);
  return started;
}

}  // namespace quelt_lib::scheduler
