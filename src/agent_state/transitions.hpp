// How agy's hook events and status lines change a session's agent state, and whether the change
// is reported to the front end and with which notification. Pure functions over one AgentState;
// the callers hold the locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_state/agent_state_store.hpp"
#include "core/json.hpp"

namespace quelt_lib::agent_state {

// Whether a `session-status` report is due, and the notification it carries.
struct Outcome {
  bool report = false;
  NotifyKind kind = NotifyKind::None;
};

// A JSON string, trimmed, 1 to 2048 bytes, with no control characters (C0, DEL or C1).
std::optional<std::string> clean_text(const core::json::Value& value);

// The single-choice question of an `ask_question` PreToolUse, or nothing when it is not one the
// front end can answer (multiple choice, fewer than 2 or more than 12 options, repeated or
// unusable options, no usable question text, no tab or generation).
std::optional<PendingDecision> parse_ask_question(const core::json::Value& payload, const std::string& tabId,
                                                  uint64_t ptyGen);

// One hook event. A `modelName` is taken from every event; unknown events change nothing else.
Outcome apply_hook_event(AgentState& state, std::string_view event, const core::json::Value& payload,
                         const std::string& tabId, uint64_t ptyGen);

// The state label a status line names: "waiting" (tool confirmation pending, reviewing,
// authenticating), "working", "idle", or "" when it names none.
std::string statusline_agent_state(const core::json::Value& payload);

// One status line whose label is non-empty. Also records the tab's model in `store.tabModels`
// (taking `tabModelsMu` inside the caller's `mu`).
Outcome apply_status_line(AgentStateStore& store, AgentState& state, const core::json::Value& payload,
                          const std::string& tabId);

// Copies of the running sub-agents, in the map's order.
std::vector<SubagentInfo> collect_subagents(const AgentState& state);

}  // namespace quelt_lib::agent_state
