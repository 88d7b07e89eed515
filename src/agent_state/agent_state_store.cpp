/*
 * Looks up, labels and erases the sessions held in memory, and lets the front end drop one through
 * a registered command. Removal locks the store itself, while the lookup leaves that to its
 * caller.
 */
#include "agent_state/agent_state_store.hpp"

#include "ipc/command_table.hpp"

namespace quelt_lib::agent_state {

namespace {

CommandResult agent_state_drop_command(CommandCall& call) {
  auto agentStates = call.state<AgentStateStore>("agentStates");
  agent_state_remove(*agentStates, call.arg<std::string>("sessionId"));
  // The answer is null whether or not an entry was there.
  return core::json::ordered_json(nullptr);
}

}  // namespace

const char* state_label(const AgentState& state) {
  switch (state.activity) {
    case Activity::Waiting: return "waiting";
    case Activity::Exited: return "exited";
    case Activity::Working: return "working";
    // Only Idle goes on to the background check.
    case Activity::Idle: break;
  }
  return state.subagents.empty() && state.bgTasks == 0 ? "idle" : "working";
}

AgentState& agent_state_default(AgentStateStore& store, const std::string& key) {
  // An existing entry is left as it is, and the reference stays valid when the map grows, until
  // that entry is erased.
  return store.sessions.try_emplace(key).first->second;
}

void agent_state_remove(AgentStateStore& store, const std::string& sessionId) {
  if (sessionId.empty()) return;
  std::lock_guard lock(store.mu);
  store.sessions.erase(sessionId);
}

void install_agent_state_commands() { install_command_body("agent_state_drop", agent_state_drop_command); }

}  // namespace quelt_lib::agent_state
