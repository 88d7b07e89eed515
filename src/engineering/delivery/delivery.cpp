/*
 * Keeps the table of running deliveries and the list of pending proposals. A run registers, polls
 * the flag it was given, and removes its own key at the end. Cancelling only raises the flag, so
 * the key stays taken until the run has really finished.
 */
#include "engineering/delivery/delivery.hpp"

#include <algorithm>
#include <mutex>

namespace quelt_lib::engineering::delivery {

core::Result<CancelFlag> register_running_delivery(Delivery& delivery, const std::string& key) {
  std::lock_guard<std::mutex> lock(delivery.running.mu);
  // Tested before the table, so during quit even a key that is already running is answered with
  // kClientQuitting.
  if (delivery.stopping.load(std::memory_order_acquire)) return core::fail(kClientQuitting);
  if (delivery.running.value.count(key) != 0) return core::fail(kTaskAlreadyRunning);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  delivery.running.value.emplace(key, flag);
  return flag;
}

void finish_running_task(Delivery& delivery, const std::string& key) {
  std::lock_guard<std::mutex> lock(delivery.running.mu);
  delivery.running.value.erase(key);
}

bool cancel_running_delivery(Delivery& delivery, const std::string& key) {
  std::lock_guard<std::mutex> lock(delivery.running.mu);
  auto it = delivery.running.value.find(key);
  if (it == delivery.running.value.end()) return false;
  it->second->store(true);
  return true;
}

void delivery_stop_all(Delivery& delivery) {
  std::lock_guard<std::mutex> lock(delivery.running.mu);
  delivery.stopping.store(true);
  for (auto& [key, flag] : delivery.running.value) flag->store(true);
}

size_t running_task_count(Delivery& delivery) {
  std::lock_guard<std::mutex> lock(delivery.running.mu);
  return delivery.running.value.size();
}

void prune_expired_proposals(std::vector<DeliveryProposal>& proposals, const core::MonotonicClock& clock) {
  const auto now = clock.now();
  std::erase_if(proposals, [&](const DeliveryProposal& p) {
    // A proposal created at 100 s is kept at 1899 s and dropped at 1900 s. The first test keeps a
    // creation time ahead of the clock from entering the subtraction.
    return now >= p.created && now - p.created >= kProposalLifetime;
  });
}

void remove_pending_proposal(Delivery& delivery, const std::string& proposalId) {
  std::lock_guard<std::mutex> lock(delivery.proposals.mu);
  std::erase_if(delivery.proposals.value, [&](const DeliveryProposal& p) { return p.id == proposalId; });
}

}  // namespace quelt_lib::engineering::delivery
