// The one in-memory state of automatic delivery: the background runs executing now with their
// cancel flags, the checked group previews, the pending proposals of agent sessions, and the stop
// flag that quit sets. Each collection has its own mutex and no code holds two of them at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "engineering/delivery/groups/validation.hpp"
#include "engineering/delivery/records.hpp"
#include "state/app_state.hpp"

namespace quelt_lib::engineering::delivery {

inline constexpr const char* kClientQuitting = "客户端正在退出";
inline constexpr const char* kTaskAlreadyRunning = "此任务正在运行";

inline constexpr std::chrono::seconds kProposalLifetime{1800};

// Shared by the run, which polls it without a lock, and the running table, through which a cancel
// or quit sets it; it goes from false to true at most once.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// One proposal an agent session made through the bridge, awaiting the user's confirmation.
struct DeliveryProposal {
  std::string id;                         // UUID v4, the proposalId the front end sees
  std::string tab_id;
  std::string project_path;               // compared only through normalize_path_key
  std::filesystem::path source_root;      // the terminal's folder (may be a linked worktree)
  Request request;                        // already validated
  std::string base;                       // HEAD of source_root when proposed
  core::MonotonicClock::time_point created;
  uint64_t created_ms = 0;                // wall clock, for the front end
};

// One checked group awaiting `delivery_group_start`; the group preview fills it.
struct GroupPreviewEntry {
  std::string project;
  std::string source;
  std::string goal;
  std::vector<Request> requests;
  groups::GroupValidation validated;
  core::MonotonicClock::time_point created;
};

struct Delivery {
  // The clock that proposal and preview ages are measured on; tests hand in a manual one.
  explicit Delivery(std::shared_ptr<core::MonotonicClock> clock = core::MonotonicClock::system())
      : clock(std::move(clock)) {}

  Locked<std::unordered_map<std::string, CancelFlag>> running;  // task id or "group-draft:<id>"
  Locked<std::unordered_map<std::string, GroupPreviewEntry>> group_previews;  // by token
  Locked<std::vector<DeliveryProposal>> proposals;  // oldest first
  // Set once, under the running table's lock, by delivery_stop_all; read with acquire loads.
  std::atomic<bool> stopping{false};
  const std::shared_ptr<core::MonotonicClock> clock;
};

// Registers a run under `key` and hands back its new cancel flag. Refused while the application
// quits (kClientQuitting) or when the key already runs (kTaskAlreadyRunning). Since the stop flag
// is tested under the same lock that delivery_stop_all sets it under, no run registered during
// quit escapes cancellation.
core::Result<CancelFlag> register_running_delivery(Delivery& delivery, const std::string& key);

// The run's last act: its key leaves the running table.
void finish_running_task(Delivery& delivery, const std::string& key);

// Sets the run's cancel flag; false when the key is not running.
bool cancel_running_delivery(Delivery& delivery, const std::string& key);

// Sets the stop flag, then the cancel flag of every running entry; entries stay (each run removes
// its own) and nothing waits for the runs to end.
void delivery_stop_all(Delivery& delivery);

size_t running_task_count(Delivery& delivery);

// Drops every proposal 1800 s old or older on `clock`, keeping the order of the rest; one created
// later than the clock's now cannot be aged and stays. Call with the proposals' mutex held.
void prune_expired_proposals(std::vector<DeliveryProposal>& proposals, const core::MonotonicClock& clock);

// Removes every proposal with this id; none is no error.
void remove_pending_proposal(Delivery& delivery, const std::string& proposalId);

}  // namespace quelt_lib::engineering::delivery
