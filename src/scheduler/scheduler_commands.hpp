// The scheduler's commands (scheduler_preview, scheduler_save, scheduler_list, scheduler_pause,
// scheduler_delete, scheduler_run, scheduler_cancel), tasks on the shared runtime. Each change is
// one "BEGIN IMMEDIATE" transaction on a connection of its own, announced only after its commit.
#pragma once

#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "scheduler/records.hpp"

namespace quelt_lib {
struct AppState;
}

namespace quelt_lib::scheduler {

inline constexpr const char* kBadTaskName = "请输入有效的任务名";
inline constexpr const char* kWorkDirNotUtf8 = "工作目录编码无效";
inline constexpr const char* kGraceTooLong = "补跑宽限不能超过 24 小时";
inline constexpr const char* kOnceInPast = "单次时间须在未来";
inline constexpr const char* kTaskChanged = "任务已改变，请刷新后编辑";
inline constexpr const char* kNeedRequestId = "请提供本次请求编号";
inline constexpr const char* kRunAlreadyFinal = "本次运行已结束";
inline constexpr const char* kUserCancelled = "用户已取消";
inline constexpr const char* kCancellingDelivery = "正在取消交付";
inline constexpr size_t kMaxTaskNameBytes = 512;
inline constexpr size_t kMaxRequestIdBytes = 128;
inline constexpr uint32_t kMaxGraceMinutes = 1440;

// The store step of a save, in its own transaction: a new task (empty id) gets an id and version
// 1; an edit must carry the stored version and gets the next. `task` is changed in place.
core::Status save_task_versioned(core::sqlite::Db& db, AppState& app, ScheduledTask& task);

}  // namespace quelt_lib::scheduler
