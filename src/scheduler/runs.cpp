/*
 * Carries a run from its claim to its recorded outcome. claim_run stores a running row in the
 * caller's transaction; once that is committed, spawn_scheduled_run starts a thread whose body is
 * run_scheduled_task. The body computes an outcome with no transaction open, then reloads the row
 * inside one and writes only if the run is still running, so a cancel made in between wins. The
 * stored row is the state these steps share, and announce speaks only after the commit.
 */
#include "scheduler/runs.hpp"

#include <variant>

#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/thread.hpp"
#include "core/text.hpp"
#include "engineering/delivery/policy.hpp"
#include "ipc/ui_events.hpp"
#include "notify/notify.hpp"
#include "scheduler/store.hpp"
#include "scheduler/todo_scan.hpp"
#include "state/app_state.hpp"

namespace quelt_lib::scheduler {

namespace {

// The text becomes the detail of the failed run. Of the other two cases, Succeeded ends the run
// too, while ValidatedTask leaves it open for approval.
struct Failed {
  std::string text;
};
struct Succeeded {
  std::string summary;
};
using Outcome = std::variant<Failed, Succeeded, ValidatedTask>;

// Phase one: everything slow, without a transaction. Its failures are outcomes, not errors.
Outcome compute_outcome(const SchedulerApp& app, core::sqlite::Db& db, const std::string& runId) {
  core::Result<ScheduledRun> run = load_run(db, runId);
  if (!run) return Failed{run.error()};
  core::Result<ScheduledTask> task = load_scheduled_task(db, run->taskId);
  if (!task) return Failed{task.error()};
  // The run carries the version its task had when claimed. If the stored task has another one by
  // now, the run would do work the user has since changed, so it fails as stale.
  if (run->status != run_status::kRunning || run->version != task->version) return Failed{kRunStale};
  core::Result<ValidatedTask> validated = validate_scheduled_task(*app.state, *task);
  if (!validated) return Failed{validated.error()};
  if (validated->request) return std::move(*validated);

  run = load_run(db, runId);
  if (!run) return Failed{run.error()};
  const std::string projectPath = run->projectPath;
  // Handed to the scan so it can learn that its result is no longer needed: the app is quitting,
  // the run was ended, or the project is no longer registered. A failed reload counts as not
  // wanted too. It captures locals by reference, so it must not outlive this call.
  auto still_wanted = [&]() {
    if (app.quitting()) return false;
    core::Result<ScheduledRun> now = load_run(db, runId);
    if (!now || now->status != run_status::kRunning) return false;
    return ensure_project_registered(*app.state, projectPath).ok();
  };
  core::Result<std::string> summary = scan_todo_markers(run->workDir, still_wanted, *app.clock);
  if (!summary) return Failed{summary.error()};
  return Succeeded{std::move(*summary)};
}

// Phase two, inside the transaction: the run as written, or nullopt when someone else ended it
// first and nothing is to be written.
core::Result<std::optional<ScheduledRun>> record_outcome(core::sqlite::Db& db, const std::string& runId,
                                                         Outcome& outcome) {
  // The outcome was computed from an earlier read, so the row is read again under the transaction
  // before its status is trusted.
  core::Result<ScheduledRun> run = load_run(db, runId);
  QUELT_RETURN_IF_ERROR(run);
  if (run->status != run_status::kRunning) return std::optional<ScheduledRun>();
  if (Failed* failed = std::get_if<Failed>(&outcome)) {
    // The final status and the retry belong to one transaction: an error in the second call
    // returns before the commit, so neither is stored alone.
    QUELT_TRY(finish_run(db, *run, run_status::kFailed, failed->text));
    QUELT_TRY(schedule_retry(db, *run, now_ms()));
  } else if (Succeeded* done = std::get_if<Succeeded>(&outcome)) {
    QUELT_TRY(finish_run(db, *run, run_status::kSucceeded, done->summary));
    QUELT_TRY(clear_retry(db, *run));
  } else {
    // compute_outcome returns a ValidatedTask only when its request is set, which is what makes
    // the dereference below valid.
    ValidatedTask& prepared = std::get<ValidatedTask>(outcome);
    run->base = std::move(prepared.base);
    run->expert = std::move(prepared.expert);
    // The flags must be derived before the next line moves the request out of prepared.
    run->flags = engineering::delivery::request_danger_flags(*prepared.request);
    run->request = std::move(prepared.request);
    // Pending is not an end: the row is updated rather than finished and stays among the active
    // runs that guard_active_runs looks for.
    run->status = run_status::kPending;
    run->detail = kAwaitingApproval;
    QUELT_TRY(update_run(db, *run));
    QUELT_TRY(clear_retry(db, *run));
  }
  return std::optional(std::move(*run));
}

void announce(AppState& app, const ScheduledRun& run) {
  emit_scheduler_changed();
  const std::string body(core::text::take_chars(run.detail, kNoticeBodyChars));
  // A status outside the three tested below keeps the kind None.
  hooks::NotifyKind kind = hooks::NotifyKind::None;
  if (run.status == run_status::kPending) kind = hooks::NotifyKind::Waiting;
  else if (run.status == run_status::kSucceeded) kind = hooks::NotifyKind::Done;
  else if (run.status == run_status::kFailed) kind = hooks::NotifyKind::Error;
  hooks::notify_desktop(app, kind, run.name, body);
}

}  // namespace

ScheduledRun new_run(const ScheduledTask& task, std::string_view status, int64_t scheduledAt) {
  ScheduledRun run;
  run.id = core::uuid_v4();
  run.taskId = task.id;
  // Copied so that compute_outcome can later compare it with the stored task.
  run.version = task.version;
  run.name = task.name;
  run.projectPath = task.projectPath;
  run.workDir = task.workDir;
  run.request = task.request;
  run.expertId = task.expertId;
  run.status = status;
  run.scheduledAt = scheduledAt;
  return run;
}

core::Result<std::pair<std::string, bool>> claim_run(core::sqlite::Db& db, const ScheduledTask& task,
                                                     std::string_view claimKey, int64_t scheduledAt) {
  {
    // A known key answers with its existing run and false, so repeating a request starts nothing
    // new. The enclosing braces release this statement before the insert is prepared.
    core::Result<core::sqlite::CachedStmt> find = db.cached("SELECT id FROM runs WHERE claim=?");
    QUELT_RETURN_IF_ERROR(find);
    (*find)->bind(1, claimKey);
    core::Result<core::sqlite::Step> step = (*find)->step();
    QUELT_RETURN_IF_ERROR(step);
    if (*step == core::sqlite::Step::Row) return std::pair((*find)->column_text(0), false);
  }

  ScheduledRun run = new_run(task, run_status::kRunning, scheduledAt);
  run.detail = kCheckingTask;
  // The status sits in its own column as well as in the serialized record, because
  // guard_active_runs filters on the column.
  core::Result<core::sqlite::CachedStmt> insert =
      db.cached("INSERT INTO runs VALUES(?,?,?,'running',?) ON CONFLICT DO NOTHING");
  QUELT_RETURN_IF_ERROR(insert);
  (*insert)->bind(1, run.id).bind(2, task.id).bind(3, claimKey).bind(4, serialize_scheduled_run(run));
  QUELT_TRY((*insert)->run());
  // The key was just found free, so an insert skipped by a conflict is reported as the task
  // already having an active run.
  if (db.changes() != 1) return core::fail(kRunAlreadyActive);
  return std::pair(std::move(run.id), true);
}

core::Status guard_active_runs(core::sqlite::Db& db, std::string_view taskId) {
  core::Result<std::vector<ScheduledRun>> active =
      query_runs_with(db, "SELECT data FROM runs WHERE task=? AND status IN ('running','pending')", taskId);
  QUELT_RETURN_IF_ERROR(active);
  for (ScheduledRun& run : *active) {
    // Pending runs met earlier in the loop are already cancelled at this point. The caller must
    // roll back on this error, or those cancellations would stay.
    if (run.status == run_status::kRunning) return core::fail(kCancelRunningFirst);
    QUELT_TRY(finish_run(db, run, run_status::kCancelled, kApprovalVoided));
  }
  return {};
}

void emit_scheduler_changed() { ipc::emit_ui_event(ipc::events::kSchedulerChanged, nullptr); }

void spawn_scheduled_run(SchedulerApp app, std::string runId) {
  // The app handle is moved in because the thread outlives this call; runId is copied because the
  // branch below still logs it if the thread cannot start.
  auto body = [app = std::move(app), runId] {
    core::Status recorded = run_scheduled_task(app, runId);
    if (!recorded) core::log_line("调度运行 %s 无法保存：%s", runId.c_str(), recorded.error().c_str());
  };
  // A scan may take its full minute: a thread of its own, never one of the command pool's.
  if (core::Status started = core::spawn_named_detached("quelt-sched-run", std::move(body)); !started) {
    core::log_line("调度运行 %s 无法保存：%s", runId.c_str(), started.error().c_str());
  }
}

core::Status run_scheduled_task(const SchedulerApp& app, const std::string& runId) {
  core::Result<core::sqlite::Db> db = open_scheduler_store();
  QUELT_RETURN_IF_ERROR(db);
  // Done before the transaction begins, so a long scan does not hold up other writers of the
  // store.
  Outcome outcome = compute_outcome(app, *db, runId);
  // Quitting: the run stays running, and the next start marks it interrupted.
  if (app.quitting()) return {};
  core::Result<core::sqlite::Transaction> tx = core::sqlite::Transaction::begin(*db);
  QUELT_RETURN_IF_ERROR(tx);
  core::Result<std::optional<ScheduledRun>> written = record_outcome(*db, runId, outcome);
  QUELT_RETURN_IF_ERROR(written);
  QUELT_TRY(tx->commit());
  // Announced after the commit, so a page that reloads on the event finds the new row. An empty
  // optional means someone else ended the run, and nothing is said.
  if (*written) announce(*app.state, **written);
  return {};
}

}  // namespace quelt_lib::scheduler
