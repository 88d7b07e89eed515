// The `session-status` event: what the front end is told about an agent session after a hook
// post or a status line. Each report is complete in itself; none is stored.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent_state/agent_state_store.hpp"
#include "core/channel.hpp"
#include "core/json.hpp"

namespace quelt_lib::hooks {

struct SessionStatus {
  std::string event;
  std::string tabId;
  std::string sessionId;
  std::string cwd;
  std::string state;
  std::string waitingKind;
  std::optional<agent_state::PendingDecision> decision;
  std::vector<agent_state::SubagentInfo> subagents;
  uint32_t bgTasks = 0;
  bool interrupted = false;
  std::string message;
  std::string summary;
  std::string model;
  std::string effort;
  std::optional<double> contextPct;
  bool thinking = false;
  std::string title;
  uint64_t ptyGen = 0;
  std::string email;
};

// Fills the fields that come from the session: the label, the waiting kind while it waits, the
// pending question, sub-agents, background tasks, interrupted, model, effort, context and title.
void fill_from_state(SessionStatus& status, const agent_state::AgentState& state);

// The 19 keys in their fixed order; `decision` and a missing or non-finite `contextPct` are null.
core::json::ordered_json session_status_json(const SessionStatus& status);

// Emits `session-status`; a failure is dropped.
void emit_session_status(const SessionStatus& status);

// What follows a hook post's or status line's answer (transcript reads, reports, notifications)
// runs here, in the order posted, on one worker ("quelt-hook-report"): a transcript on a slow disk
// must not hold up the thread that answers every terminal's hooks.
class ReportQueue {
 public:
  ReportQueue();
  // Runs what is queued, then ends the worker.
  ~ReportQueue();
  ReportQueue(const ReportQueue&) = delete;
  ReportQueue& operator=(const ReportQueue&) = delete;

  // Waits while kReportQueueLimit tasks are queued; without a worker the task runs here.
  void post(std::function<void()> task);
  // Returns once every task posted before has run.
  void wait_idle();

  static constexpr size_t kReportQueueLimit = 256;

 private:
  pty::Channel<std::function<void()>> tasks_{kReportQueueLimit};
  std::thread worker_;
};

}  // namespace quelt_lib::hooks
