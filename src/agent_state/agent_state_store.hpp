// The agent state of every session, keyed by session id (or tab id before one is known), and the
// model that each tab's status line last reported. Kept in memory only: every launch starts empty.
//
// Lock order: `mu` before `tabModelsMu`, never the other way round. The hook server takes `mu`
// only while it holds the terminal-session table.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "notify/notify_cooldowns.hpp"

namespace quelt_lib::agent_state {

enum class Activity : uint8_t { Idle = 0, Working = 1, Waiting = 2, Exited = 3 };

// Which desktop notification a change of state calls for: the notifications' own kind.
using hooks::NotifyKind;

// The open single-choice question of a session, as the hook server parsed it.
struct PendingDecision {
  std::string id;  // UUID v4; the front end answers by it
  std::string question;
  std::vector<std::string> options;  // 2 to 12, distinct
  std::string tabId;
  std::optional<std::string> toolCallId;
  uint64_t ptyGen = 0;
};

struct SubagentInfo {
  std::string id;
  std::string agentType;
  std::string description;
};

struct AgentState {
  Activity activity = Activity::Idle;
  bool interrupted = false;
  std::string waitingKind;  // "question", "permission", "notice" or ""
  std::optional<PendingDecision> pendingDecision;
  std::unordered_map<std::string, SubagentInfo> subagents;
  uint32_t bgTasks = 0;
  std::string model;
  std::string effort;
  std::string title;
  std::optional<double> contextPct;
};

// Empty at start; the hook server and the status line fill it.
struct AgentStateStore {
  std::mutex mu;  // guards `sessions`
  std::unordered_map<std::string, AgentState> sessions;
  std::mutex tabModelsMu;
  std::unordered_map<std::string, std::string> tabModels;  // tab id → model; never pruned
};

// "waiting", "exited", "working", or "idle" — but an idle session that still has sub-agents or
// background tasks reads "working", so the front end never shows idle while work goes on.
const char* state_label(const AgentState& state);

// The entry under `key`, inserted with the defaults when absent. The caller holds `store.mu`.
AgentState& agent_state_default(AgentStateStore& store, const std::string& key);

// Forgets the entry whose key equals `sessionId` byte for byte; an empty id removes nothing.
// `tabModels` is not touched.
void agent_state_remove(AgentStateStore& store, const std::string& sessionId);

// The command `agent_state_drop`.
void install_agent_state_commands();

}  // namespace quelt_lib::agent_state
