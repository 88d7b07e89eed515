#include "engineering/delivery/delivery.hpp"

namespace quelt_lib::engineering::delivery {

core::Result<CancelFlag> register_running_task(Delivery& delivery, const std::string& taskId) {
  std::lock_guard<std::mutex> lock(delivery.mu);
  if (delivery.stopFlag.load()) return core::fail(kClientQuitting);
  if (delivery.running.count(taskId) != 0) return core::fail(kTaskAlreadyRunning);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  delivery.running.emplace(taskId, flag);
  return flag;
}

void finish_running_task(Delivery& delivery, const std::string& taskId) {
  std::lock_guard<std::mutex> lock(delivery.mu);
  delivery.running.erase(taskId);
}

void delivery_stop_all(Delivery& delivery) {
  std::lock_guard<std::mutex> lock(delivery.mu);
  delivery.stopFlag.store(true);
  for (auto& [id, flag] : delivery.running) flag->store(true);
}

size_t running_task_count(Delivery& delivery) {
  std::lock_guard<std::mutex> lock(delivery.mu);
  return delivery.running.size();
}

}  // namespace quelt_lib::engineering::delivery
