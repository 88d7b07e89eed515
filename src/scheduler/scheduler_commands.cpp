/*
 * Answers the page's scheduler commands: saving, listing, pausing, deleting, running, cancelling,
 * previewing and approving. The handlers that change tasks or runs here open the store, do their
 * reads and writes in one transaction through in_write_transaction, and after the commit send the
 * change event. A task's version ties them together: a save must name the stored one, and each
 * accepted save or change of the paused state moves it on. Before a task is altered or removed,
 * guard_active_runs has to agree.
 */
#include "scheduler/scheduler_commands.hpp"

#include <string>
#include <utility>

#include "core/ids.hpp"
#include "core/text.hpp"
#include "engineering/delivery/admission.hpp"
#include "engineering/delivery/delivery.hpp"
#include "ipc/command_table.hpp"
#include "scheduler/approval.hpp"
#include "scheduler/runs.hpp"
#include "scheduler/schedule.hpp"
#include "scheduler/store.hpp"
#include "scheduler/validation.hpp"
#include "state/app_state.hpp"
#include "state/state_registry.hpp"

namespace quelt_lib::scheduler {

namespace {

SchedulerApp scheduler_app(CommandCall& call) {
  return SchedulerApp{call.state<AppState>("app"), call.state<engineering::delivery::Delivery>("delivery")};
}

// `work` inside BEGIN IMMEDIATE, committed when it succeeds; on any failure the transaction's end
// rolls back whatever is still open, and the first error is the answer.
template <class Work>
auto in_write_transaction(core::sqlite::Db& db, Work&& work) -> decltype(work()) {
  // Work must not begin a transaction of its own, as SQLite does not nest BEGIN. That is why
  // scheduler_save_command calls save_task_versioned without this wrapper.
  core::Result<core::sqlite::Transaction> tx = core::sqlite::Transaction::begin(db);
  QUELT_RETURN_IF_ERROR(tx);
  auto result = work();
  // Returning before the commit leaves the undoing to the destructor of tx.
  if (!result) return result;
  QUELT_TRY(tx->commit());
  return result;
}

// The next time after now; none is kOnceInPast, also for a paused task.
core::Result<int64_t> next_time_after_now(const Schedule& schedule) {
  core::Result<std::optional<int64_t>> next = next_run_at(schedule, now_ms());
  QUELT_RETURN_IF_ERROR(next);
  // Only a "once" schedule whose time has passed gets here; a repeating one with no match has
  // already failed inside next_run_at.
  if (!*next) return core::fail(kOnceInPast);
  return **next;
}

// Changes the task in memory only; the caller still has to store it.
void clear_retry_fields(ScheduledTask& task) {
  task.retryCount = 0;
  task.retryAt.reset();
  task.retrySlot.reset();
}

CommandResult scheduler_save_command(CommandCall& call) {
  ScheduledTask task = call.arg_with("task", read_scheduled_task);
  const SchedulerApp app = scheduler_app(call);
  task.name = std::string(core::text::trim(task.name));
  // The limit counts bytes after trimming, not characters: ten Chinese characters take 30 bytes in
  // UTF-8.
  if (task.name.empty() || task.name.size() > kMaxTaskNameBytes) return core::fail(kBadTaskName);
  core::Result<std::filesystem::path> workDir = require_absolute_dir(task.workDir);
  QUELT_RETURN_IF_ERROR(workDir);
  // The path is stored as text and sent back as JSON, which must be UTF-8, while a path on disk
  // may hold other bytes.
  if (!core::text::is_valid_utf8(workDir->native())) return core::fail(kWorkDirNotUtf8);
  task.workDir = workDir->native();
  // Only the refusal matters here. The run body validates again, since things may have changed by
  // the time it starts.
  QUELT_TRY(validate_scheduled_task(*app.state, task));
  if (task.graceMinutes > kMaxGraceMinutes) return core::fail(kGraceTooLong);
  core::Result<int64_t> next = next_time_after_now(task.schedule);
  QUELT_RETURN_IF_ERROR(next);
  // The time is worked out for a paused task too, so a bad schedule is refused now and not on
  // resuming, but it is stored only for an active one.
  task.nextAt = task.paused ? std::nullopt : std::optional(*next);
  clear_retry_fields(task);
  core::Result<core::sqlite::Db> db = open_scheduler_store();
  QUELT_RETURN_IF_ERROR(db);
  // Fills in the id and version of the task in place, so the reply below carries the values the
  // page needs for its next save.
  QUELT_TRY(save_task_versioned(*db, *app.state, task));
  emit_scheduler_changed();
  return scheduled_task_json(task);
}

CommandResult scheduler_list_command(CommandCall&) {
  core::Result<core::sqlite::Db> db = open_scheduler_store();
  QUELT_RETURN_IF_ERROR(db);
  core::Result<std::vector<ScheduledTask>> tasks = query_tasks(*db, "SELECT data FROM tasks ORDER BY rowid DESC");
  QUELT_RETURN_IF_ERROR(tasks);
  core::Result<std::vector<ScheduledRun>> runs = query_runs(*db, "SELECT data FROM runs ORDER BY rowid DESC");
  QUELT_RETURN_IF_ERROR(runs);
  core::json::ordered_json reply = core::json::ordered_json::object();
  // Set up as an array before the loop, so an empty store answers with an empty list and not with
  // a missing key.
  reply["tasks"] = core::json::ordered_json::array();
  for (const ScheduledTask& task : *tasks) reply["tasks"].push_back(scheduled_task_json(task));
  reply["runs"] = core::json::ordered_json::array();
  for (const ScheduledRun& run : *runs) reply["runs"].push_back(scheduled_run_json(run));
  return reply;
}

CommandResult scheduler_pause_command(CommandCall& call) {
  const std::string id = call.arg<std::string>("id");
  const bool paused = call.arg<bool>("paused");
  core::Result<core::sqlite::Db> db = open_scheduler_store();
  QUELT_RETURN_IF_ERROR(db);
  QUELT_TRY(in_write_transaction(*db, [&]() -> core::Status {
    core::Result<ScheduledTask> task = load_scheduled_task(*db, id);
    QUELT_RETURN_IF_ERROR(task);
    // Repeating the current state writes nothing: the version stays and a run awaiting approval is
    // not cancelled.
    if (task->paused == paused) return {};
    QUELT_RETURN_IF_ERROR(guard_active_runs(*db, id));
    task->paused = paused;
    // Makes a later save that still carries the old version fail with kTaskChanged.
    ++task->version;
    task->nextAt.reset();
    if (!paused) {
      // Resuming counts from now, so times that passed during the pause are not made up. Unlike a
      // save, it accepts a "once" time already past and leaves the task with no next time.
      core::Result<std::optional<int64_t>> next = next_run_at(task->schedule, now_ms());
      QUELT_RETURN_IF_ERROR(next);
      task->nextAt = *next;
    }
    clear_retry_fields(*task);
    return upsert_scheduled_task(*db, *task);
  }));
  emit_scheduler_changed();
  return null_answer();
}

CommandResult scheduler_delete_command(CommandCall& call) {
  const std::string id = call.arg<std::string>("id");
  core::Result<core::sqlite::Db> db = open_scheduler_store();
  QUELT_RETURN_IF_ERROR(db);
  QUELT_TRY(in_write_transaction(*db, [&]() -> core::Status {
    // Comes before the delete: a running run stops the command, and a pending one is cancelled in
    // the same transaction.
    QUELT_RETURN_IF_ERROR(guard_active_runs(*db, id));
    core::Result<core::sqlite::Stmt> del = db->prepare("DELETE FROM tasks WHERE id=?");
    QUELT_RETURN_IF_ERROR(del);
    // An id that matches no row deletes nothing, which SQLite does not treat as an error.
    del->bind(1, id);
    return del->run();
  }));
  emit_scheduler_changed();
  return null_answer();
}

CommandResult scheduler_run_command(CommandCall& call) {
  const std::string id = call.arg<std::string>("id");
  const std::string requestId = call.arg<std::string>("requestId");
  const SchedulerApp app = scheduler_app(call);
  if (requestId.empty() || requestId.size() > kMaxRequestIdBytes) return core::fail(kNeedRequestId);
  core::Result<core::sqlite::Db> db = open_scheduler_store();
  QUELT_RETURN_IF_ERROR(db);
  core::Result<std::pair<std::string, bool>> claimed =
      in_write_transaction(*db, [&]() -> core::Result<std::pair<std::string, bool>> {
        core::Result<ScheduledTask> task = load_scheduled_task(*db, id);
        QUELT_RETURN_IF_ERROR(task);
        QUELT_TRY(ensure_project_registered(*app.state, task->projectPath));
        // The page's requestId makes a repeated call harmless: task t1 with request r7 gives the
        // key "manual:t1:r7", and a second call finds that key and gets the same run id back.
        return claim_run(*db, *task, "manual:" + id + ":" + requestId, now_ms());
      });
  QUELT_RETURN_IF_ERROR(claimed);
  // Started only after the commit, because the run's thread opens its own connection and could not
  // see an uncommitted row. A run found by its key was started earlier and is not started again.
  if (claimed->second) {
    spawn_scheduled_run(app, claimed->first);
    emit_scheduler_changed();
  }
  return core::json::ordered_json(claimed->first);
}

CommandResult scheduler_cancel_command(CommandCall& call) {
  const std::string runId = call.arg<std::string>("runId");
  core::Result<core::sqlite::Db> db = open_scheduler_store();
  QUELT_RETURN_IF_ERROR(db);
  QUELT_TRY(in_write_transaction(*db, [&]() -> core::Status {
    core::Result<ScheduledRun> run = load_run(*db, runId);
    QUELT_RETURN_IF_ERROR(run);
    if (run->status != run_status::kPending && run->status != run_status::kRunning) {
      return core::fail(kRunAlreadyFinal);
    }
    // Without a delivery the run ends right here. If its thread is still working, record_outcome
    // finds the status changed and writes nothing.
    if (!run->deliveryId) return finish_run(*db, *run, run_status::kCancelled, kUserCancelled);
    // Scheduler database first, then the runner's running map.
    QUELT_RETURN_IF_ERROR(engineering::delivery::cancel_delivery_task(
        engineering::delivery::delivery_start_of(app_registry()), *run->deliveryId));
    // Only the detail changes: the delivery has been asked to stop, and the run keeps its status
    // for now.
    run->detail = kCancellingDelivery;
    return update_run(*db, *run);
  }));
  emit_scheduler_changed();
  return null_answer();
}

// The next time of a schedule being edited: a number of ms, null when a once time has passed, or
// the refusal. It opens no store and sends no event.
CommandResult scheduler_preview_command(CommandCall& call) {
  const Schedule schedule = call.arg_with("schedule", read_schedule);
  // A "once" time already past is a plain null here, whereas saving the same schedule fails with
  // kOnceInPast.
  core::Result<std::optional<int64_t>> next = next_run_at(schedule, now_ms());
  QUELT_RETURN_IF_ERROR(next);
  return *next ? core::json::ordered_json(**next) : null_answer();
}

}  // namespace

core::Status save_task_versioned(core::sqlite::Db& db, AppState& app, ScheduledTask& task) {
  return in_write_transaction(db, [&]() -> core::Status {
    QUELT_TRY(ensure_project_registered(app, task.projectPath));
    // An empty id means a new task, which starts at version 1 whatever version the page sent.
    if (task.id.empty()) {
      task.id = core::uuid_v4();
      task.version = 1;
      return upsert_scheduled_task(db, task);
    }
    core::Result<ScheduledTask> stored = load_scheduled_task(db, task.id);
    QUELT_RETURN_IF_ERROR(stored);
    // Guards against two editors overwriting each other: with version 5 stored, a save carrying 4
    // is refused, and one carrying 5 is stored as 6.
    if (stored->version != task.version) return core::fail(kTaskChanged);
    QUELT_TRY(guard_active_runs(db, task.id));
    // Written to the caller's task before the commit, so the caller may rely on the new version
    // only if this function succeeds.
    task.version = stored->version + 1;
    return upsert_scheduled_task(db, task);
  });
}

CommandResult scheduler_approve_command(CommandCall& call) {
  const std::string runId = call.arg<std::string>("runId");
  const auto ackFlags = call.arg<std::vector<std::string>>("ackFlags");
  // The decision and its writes are left to scheduler_approve; this body only passes on the flags
  // the user acknowledged and returns the resulting delivery task.
  core::Result<engineering::delivery::Task> task = scheduler_approve(scheduler_app(call), runId, ackFlags);
  QUELT_RETURN_IF_ERROR(task);
  return engineering::delivery::delivery_task_json(*task);
}

// The bodies in the unnamed namespace have no linkage outside this source, so this table is the
// way to reach them.
void install_scheduler_commands() {
  install_command_body("scheduler_preview", scheduler_preview_command);
  install_command_body("scheduler_save", scheduler_save_command);
  install_command_body("scheduler_list", scheduler_list_command);
  install_command_body("scheduler_pause", scheduler_pause_command);
  install_command_body("scheduler_delete", scheduler_delete_command);
  install_command_body("scheduler_run", scheduler_run_command);
  install_command_body("scheduler_cancel", scheduler_cancel_command);
  install_command_body("scheduler_approve", scheduler_approve_command);
}

}  // namespace quelt_lib::scheduler
