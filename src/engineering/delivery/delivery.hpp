// The background deliveries that run now, and the stop flag that quit sets so none starts again.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/result.hpp"

namespace quelt_lib::engineering::delivery {

inline constexpr const char* kClientQuitting = "客户端正在退出";
inline constexpr const char* kTaskAlreadyRunning = "此任务正在运行";

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct Delivery {
  std::mutex mu;
  std::unordered_map<std::string, CancelFlag> running;  // task id -> its cancel flag
  std::atomic<bool> stopFlag{false};                    // set under `mu`; read anywhere
};

// Registers a task as running and hands back its cancel flag. Refused while the application
// quits (kClientQuitting) or when the task already runs (kTaskAlreadyRunning).
core::Result<CancelFlag> register_running_task(Delivery& delivery, const std::string& taskId);

// The runner's last act: the task leaves the running table.
void finish_running_task(Delivery& delivery, const std::string& taskId);

// Sets the stop flag, then the cancel flag of every running task; does not wait for them.
void delivery_stop_all(Delivery& delivery);

size_t running_task_count(Delivery& delivery);

}  // namespace quelt_lib::engineering::delivery
