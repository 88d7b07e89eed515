/*
 * Starts a delivery on its own detached thread and sees it through to its end. The start obtains a
 * cancel flag from the running table, saves the queued stage and hands the record to the thread.
 * There the runner does the work, after which the outcome is stored, a review card filed, the
 * registration dropped and the user or the task group told. The Delivery object is shared by both
 * sides: its running table holds the cancel flags, and its stopping flag tells a shutdown from a
 * user's cancel.
 */
#include "engineering/delivery/run_start.hpp"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/replaceable.hpp"
#include "core/text.hpp"
#include "core/thread.hpp"
#include "engineering/delivery/delivery.hpp"
#include "engineering/delivery/groups/dispatch.hpp"
#include "engineering/delivery/groups/store.hpp"
#include "engineering/delivery/store.hpp"
#include "engineering/engineering.hpp"
#include "evolution/review_store.hpp"
#include "notify/notify.hpp"
#include "ipc/ui_events.hpp"
#include "state/state_registry.hpp"

namespace quelt_lib::engineering::delivery {

namespace {

namespace fs = std::filesystem;

constexpr const char* kCardProjectNotRegistered = "交付项目未登记";
constexpr const char* kCardFolderChanged = "交付目录已变化";
constexpr size_t kNoticeGoalChars = 60;
constexpr size_t kNoticeDetailChars = 120;

// Allocated once and never freed, so detached threads can still use it while the process exits and
// static objects are destroyed.
core::Replaceable<DeliveryRunner>& runner_slot() {
  static auto* runner = new core::Replaceable<DeliveryRunner>;
  return *runner;
}

// Falls back to run_delivery_task when no runner was set or the one set is empty. The answer is a
// copy, so replacing the runner later does not disturb a run that already holds one.
DeliveryRunner current_runner() {
  std::shared_ptr<const DeliveryRunner> runner = runner_slot().get();
  if (runner && *runner) return *runner;
  return run_delivery_task;
}

void emit_task_changed(const Task& task) {
  core::json::ordered_json payload;
  payload["id"] = task.id;
  payload["projectPath"] = task.projectPath;
  payload["stage"] = task.stage;
  ipc::emit_ui_event(ipc::events::kDeliveryChanged, payload);
}

// Fails without writing anything unless the project is registered and its key still matches. It
// reads the stage and commit from the record, so it has to run after the final stage is set.
core::Status file_review_card(AppState& app, const Record& record) {
  const Task& task = record.task;
  std::optional<std::string> project = groups::registered_project_of(app, task.projectPath);
  if (!project) return core::fail(kCardProjectNotRegistered);
  core::Result<std::string> key = evolution::review_project_key(app, *project);
  QUELT_RETURN_IF_ERROR(key);
  // The key found for the registered project must equal the hash of the path the task stored;
  // otherwise the card would be filed under a different project.
  if (*key != core::sha256_hex(task.projectPath)) return core::fail(kCardFolderChanged);

  evolution::DeliveryCardInput input;
  input.taskId = task.id;
  input.stage = task.stage;
  input.goal = task.goal;
  input.scheduled = task.scheduled;
  input.repairs = record.repairs;
  input.commit = task.commit;
  // These lines exist only in the memory of the run that collected them, so the card needs this
  // very record and not one read back from the store.
  input.checkLines = record.evidence;
  input.reviewKey = record.review_key;
  input.sourceSessionId = task.sourceSessionId;
  input.projectPath = *project;
  core::Result<evolution::ReviewCard> card = evolution::delivery_review_card(input);
  QUELT_RETURN_IF_ERROR(card);
  core::Result<core::sqlite::Db> store = evolution::open_review_store();
  QUELT_RETURN_IF_ERROR(store);
  return evolution::record_review_episode(*store, *key, *card, evolution::DeliveryOrigin{task.id, task.stage});
}

// Only ready, paused and completed produce a notice; a canceled or interrupted task ends without
// one.
void notify_finished(AppState& app, const Task& task) {
  const std::string name = hooks::notice_project_name(task.projectPath);
  const std::string goal = evolution::first_line_ellipsis(task.goal, kNoticeGoalChars);
  if (task.stage == stage::kReady) {
    hooks::notify_desktop(app, false, name + " - 自动任务待查看", goal + "，已通过验收和审核");
  } else if (task.stage == stage::kPaused) {
    hooks::notify_desktop(app, true, name + " - 自动任务已暂停",
                          evolution::first_line_ellipsis(task.detail, kNoticeDetailChars));
  } else if (task.stage == stage::kCompleted) {
    std::string body = goal;
    // Shows the first eight characters of the commit hash; substr copes with a shorter text by
    // taking all of it.
    if (task.commit && !task.commit->empty()) body += "，已提交 " + task.commit->substr(0, 8);
    hooks::notify_desktop(app, false, name + " - 自动任务完成", body);
  }
}

// A busy database must not leave an active stage on a task that no longer runs: cancel and resume
// would both refuse it until the next start.
core::Status write_final_stage(Record& record, const char* finalStage, const std::string& error) {
  // The first attempt is made at once. Each retry then waits twice as long as the one before, so a
  // first pause of p gives waits of p, 2p, 4p and so on, until a write succeeds or
  // kFinalWriteRetries is used up.
  core::Status written = finish_delivery_task(record, finalStage, error);
  auto pause = kFinalWriteFirstPause;
  for (int retry = 0; !written && retry < kFinalWriteRetries; ++retry) {
    std::this_thread::sleep_for(pause);
    pause *= 2;
    written = finish_delivery_task(record, finalStage, error);
  }
  return written;
}

// An exception leaving a thread's function ends the whole process, so it is turned into a failed
// status here and takes the same path as an ordinary error.
core::Status run_guarded(const DeliveryRunner& runner, Record& record, const RunContext& run) {
  try {
    return runner(record, run);
  } catch (const std::exception& e) {
    return core::fail(e.what());
  }
}

// Owns the run from the start's return on: whatever the runner answers, the task ends in a final
// stage, leaves the running table and its user (or its group) hears of it.
void finish_delivery_run(Record record, RunContext run, DeliveryRunner runner, std::shared_ptr<Delivery> delivery) {
  // The steady clock keeps the duration right when the system time is adjusted during the run.
  const auto started = std::chrono::steady_clock::now();
  // Clears what an earlier attempt left behind, so a run that now succeeds does not still show the
  // old error.
  record.task.lastError.reset();

  core::Status result = run_guarded(runner, record, run);

  record.task.durationMs = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  // The task view has its own copy of the repair count, which is refreshed here before the record
  // is written.
  record.task.repairs = record.repairs;
  if (!result) record.task.lastError = std::string(core::text::take_chars(result.error(), kLastErrorChars));
  (void)write_delivery_record(record);

  // On success the runner has already set the closing stage, as run_integration_node does with
  // integrated, so only failures are given one here.
  if (!result) {
    const char* finalStage = stage::kPaused;
    // A failure without a cancel pauses the task. With the flag set, the task is interrupted if
    // the application is stopping and canceled otherwise; stopping alone does not change the
    // outcome.
    if (run.cancel->load(std::memory_order_acquire)) {
      finalStage = delivery->stopping.load(std::memory_order_acquire) ? stage::kInterrupted : stage::kCanceled;
    }
    if (core::Status s = write_final_stage(record, finalStage, result.error()); !s) {
      core::log_line("无法保存自动任务 %s：%s", record.task.id.c_str(), s.error().c_str());
    }
  }

  // A card that cannot be filed is only logged, because the task's own outcome is already settled.
  if (run.app) {
    if (core::Status card = file_review_card(*run.app, record); !card) {
      core::log_line("自动任务审核卡写入失败：%s", card.error().c_str());
    }
  }

  // Placed after the final write, so the id is not released while that write is still being
  // retried, and before the event below, so that whoever reacts to it by starting the task again
  // does not meet the old registration.
  finish_running_task(*delivery, record.task.id);

  if (!record.group_id) {
    emit_task_changed(record.task);
    if (run.app) notify_finished(*run.app, record.task);
    return;
  }
  // The end of this node may let others in its group begin. The notice is refreshed only after a
  // successful dispatch, and one status carries the error of whichever step failed.
  core::Status dispatched = dispatch_group_nodes_retrying();
  if (dispatched && run.app) dispatched = groups::refresh_group_notice(*run.app, *record.group_id);
  if (!dispatched) core::log_line("任务组派发失败：%s", dispatched.error().c_str());
}

// The cancel flag of a task that its caller registered; none when the registration is gone.
std::optional<CancelFlag> registered_flag(Delivery& delivery, const std::string& id) {
  // The flag is copied out while the lock is held, so the caller keeps it even if the entry is
  // erased right afterwards.
  std::lock_guard lock(delivery.running.mu);
  auto it = delivery.running.value.find(id);
  if (it == delivery.running.value.end()) return std::nullopt;
  return it->second;
}

}  // namespace

DeliveryStart delivery_start_of(StateRegistry& registry) {
  return {registry.try_get<Delivery>(), registry.try_get<AppState>(), registry.try_get<Engineering>()};
}

void set_delivery_runner(DeliveryRunner runner) { runner_slot().set(std::move(runner)); }

// Returns as soon as the thread is launched, with the task as it was queued; the run's own result
// is never reported here. Without a Delivery object it fails, whereas without an AppState it goes
// on and skips the engine configuration, the review card and the desktop notice.
core::Result<Task> start_background_delivery(const DeliveryStart& start, Record record, bool preRegistered) {
  std::shared_ptr<Delivery> delivery = start.delivery;
  if (!delivery) return core::fail(kDeliveryStateMissing);
  const std::shared_ptr<AppState>& app = start.app;

  RunContext run;
  if (app) run.agy = agy_headless_config(*app);
  run.app = app;

  // Copied because the record is moved away below, while the failure path still needs the id.
  const std::string id = record.task.id;
  // These callers must have registered the task already, so that a cancel issued before this point
  // is kept in the flag. Registering again would replace that agreement, hence a lost registration
  // is an error.
  if (preRegistered || record.task.scheduled) {
    std::optional<CancelFlag> flag = registered_flag(*delivery, id);
    if (!flag) return core::fail(kScheduledRegistrationLost);
    run.cancel = *flag;
  } else {
    // Registration comes before the stage is saved, so when it is refused the stored task has not
    // been touched.
    core::Result<CancelFlag> flag = register_running_delivery(*delivery, id);
    QUELT_RETURN_IF_ERROR(flag);
    run.cancel = *flag;
  }

  // Without a saved stage no thread is started, so the registration has to be removed here,
  // including one the caller made.
  if (core::Status saved = set_task_stage(record, stage::kQueued, kQueuedDetail); !saved) {
    finish_running_task(*delivery, id);
    return core::fail(saved.error());
  }
  emit_task_changed(record.task);

  // Taken before the record changes hands: from then on the run thread may alter the task at any
  // moment.
  Task started = record.task;
  // Shared ownership keeps the record reachable when the thread cannot be created. Once the thread
  // exists it is the sole user, and this function does not touch the record again.
  auto owned = std::make_shared<Record>(std::move(record));
  // The runner is chosen here, on the caller's thread, so a later set_delivery_runner affects only
  // later starts.
  core::Status spawned =
      core::spawn_named_detached(kDeliveryRunThread, [owned, run, runner = current_runner(), delivery]() mutable {
        finish_delivery_run(std::move(*owned), std::move(run), std::move(runner), std::move(delivery));
      });
  if (!spawned) {
    // No run will ever end this task: it must not stay queued and registered.
    const std::string message = kRunThreadFailed + spawned.error();
    owned->task.lastError = std::string(core::text::take_chars(message, kLastErrorChars));
    (void)finish_delivery_task(*owned, stage::kPaused, message);
    // The same order as at the end of a run: store the stage, release the registration, then
    // announce the change.
    finish_running_task(*delivery, id);
    emit_task_changed(owned->task);
    return core::fail(message);
  }
  return started;
}

}  // namespace quelt_lib::engineering::delivery
