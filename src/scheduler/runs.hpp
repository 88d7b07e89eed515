// A run's life after its claim: the body that checks the task again, does its work (the TODO scan,
// or preparing a delivery for approval) and records the outcome in one transaction, then tells the
// page and the desktop. Also the claim itself and the rule that protects active runs from edits.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "scheduler/records.hpp"
#include "scheduler/validation.hpp"

namespace quelt_lib::scheduler {

inline constexpr const char* kRunAlreadyActive = "此任务已在运行或等待确认";
inline constexpr const char* kRunStale = "本次执行已失效";
inline constexpr const char* kCheckingTask = "正在检查任务配置";
inline constexpr const char* kAwaitingApproval = "后台交付需要逐次确认";
inline constexpr const char* kCancelRunningFirst = "请先取消执行中的运行";
inline constexpr const char* kApprovalVoided = "任务已变更，原确认已失效";
inline constexpr size_t kNoticeBodyChars = 120;

// A new run of the task (a new UUID v4 id, the task's fields copied), not stored.
ScheduledRun new_run(const ScheduledTask& task, std::string_view status, int64_t scheduledAt);

// The id of the run holding `claimKey` (false: it existed, whatever its status), else a new
// "running" run of the task under that key (true). Inside the caller's transaction; the caller
// starts a created run after its commit.
core::Result<std::pair<std::string, bool>> claim_run(core::sqlite::Db& db, const ScheduledTask& task,
                                                     std::string_view claimKey, int64_t scheduledAt);

// Inside the caller's transaction: a running run of the task refuses (kCancelRunningFirst); a
// pending one is cancelled (kApprovalVoided).
core::Status guard_active_runs(core::sqlite::Db& db, std::string_view taskId);

// `scheduler-changed` with a null payload.
void emit_scheduler_changed();

// Runs run_scheduled_task on a thread of its own and returns at once; a failure to record is one
// standard-error line.
void spawn_scheduled_run(SchedulerApp app, std::string runId);

// The run body. An error means the outcome could not be recorded; the run is left as it was.
core::Status run_scheduled_task(const SchedulerApp& app, const std::string& runId);

}  // namespace quelt_lib::scheduler
