// The `session-status` event: what the front end is told about an agent session after a hook
// post or a status line. Each report is complete in itself; none is stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent_state/agent_state_store.hpp"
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

}  // namespace quelt_lib::hooks
