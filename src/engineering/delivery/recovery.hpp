// The start-up settling of tasks that a previous process left in an active stage with no runner
// behind them: group node attempts are interrupted and their groups stop dispatching; plain tasks
// run again or wait paused for the user, by how far they had come; scheduled ones are left to the
// scheduler's own re-run.
#pragma once

#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "engineering/delivery/run_start.hpp"

namespace quelt_lib::engineering::delivery {

inline constexpr const char* kNodeInterruptedDetail = "应用退出，确认旧进程已结束后再重试";
inline constexpr const char* kScheduledInterruptedDetail = "调度运行已中断，请从任务中心重新运行并确认";
inline constexpr const char* kCrashPausedDetail = "应用异常退出。请确认原编码或验收进程已结束，再恢复任务。";

// Once, on the setup thread, after the state objects are registered and before the scheduler's
// first tick. Never fails: what goes wrong is one line on standard error, or nothing.
void recover_delivery_tasks(const DeliveryStart& start);

// Running groups with a current node still waiting become paused, on the caller's connection.
core::Status pause_waiting_groups(core::sqlite::Db& db);

}  // namespace quelt_lib::engineering::delivery
