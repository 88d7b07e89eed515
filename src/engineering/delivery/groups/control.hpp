// Pause, resume, cancel and retry of one failed node, and the listing of a project's groups.
#pragma once

#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "engineering/delivery/delivery.hpp"

namespace quelt_lib {
struct AppState;
}

namespace quelt_lib::engineering::delivery::groups {

inline constexpr const char* kConfirmOldProcessEnded = "请确认旧进程已结束";
inline constexpr const char* kGroupFinished = "任务组已结束";
inline constexpr const char* kGroupStateChanged = "任务组状态已改变，请刷新";
inline constexpr const char* kPickFailedNode = "请选择失败的子任务";
inline constexpr const char* kAttemptOutdated = "任务尝试已更新，请刷新";
inline constexpr const char* kNotRetryable = "当前任务不可重试";
inline constexpr const char* kCanceledBeforeStart = "任务组取消，未启动";

// Lock order: group lock, the running table's mutex (held through the transaction so that the
// running set it consults cannot change), BEGIN IMMEDIATE. Every refusal rolls back; the cancel
// flags of running nodes are set only after the commit. Dispatches afterwards.
core::Status apply_group_control(AppState& app, Delivery& delivery, const std::string& id,
                                 const std::string& action, const std::optional<std::string>& taskId,
                                 bool confirmedStopped);

// The project's groups, newest first, each node with its request and every attempt.
core::Result<core::json::ordered_json> delivery_group_list(const std::string& projectPath);

}  // namespace quelt_lib::engineering::delivery::groups
