/*
 * Turns an option button into key strokes for the terminal that shows the question. Admission
 * checks the numbers first, then the session under the table lock, then the question under the
 * agent-state lock. The keys get their place in the tab's write order before the table lock goes,
 * and are written with neither lock held. One answer either moves the highlight or submits, so
 * choosing another option takes a second answer, with current equal to selected.
 */
#include "terminals/decision.hpp"

#include <algorithm>

#include "state/app_state.hpp"
#include "terminals/pty_control.hpp"

namespace quelt_lib::terminals {

namespace {

constexpr const char* kInvalidAnswer = "问题或选项无效";
constexpr const char* kAnswerInSession = "请在原会话中回答";
constexpr const char* kSessionEnded = "会话已结束";
constexpr const char* kNoLongerPending = "问题已失效或已提交";
constexpr const char* kStateChanged = "问题、选项或会话状态已变化，请前往会话核对";
// Indexes count from zero, so twelve options can be addressed and one answer sends at most eleven
// arrows.
constexpr uint64_t kMaxOptionIndex = 11;

}  // namespace

// From 1 to 3 gives ESC [ B twice, from 3 to 1 gives ESC [ A twice; no Enter follows the arrows.
std::string decision_keys(uint64_t current, uint64_t selected) {
  if (current == selected) return "\r";
  std::string keys;
  const char* arrow = selected > current ? "\x1b[B" : "\x1b[A";
  for (uint64_t i = std::min(current, selected); i < std::max(current, selected); ++i) keys += arrow;
  return keys;
}

core::Status decision_answer(AppState& app, account_switch::AccountSwitchStore& switchStore,
                             agent_state::AgentStateStore& agentStates, const DecisionAnswer& a) {
  return write_admitted(admit_decision_answer(app, switchStore, agentStates, a));
}

core::Result<AdmittedWrite> admit_decision_answer(AppState& app, account_switch::AccountSwitchStore& switchStore,
                                                  agent_state::AgentStateStore& agentStates,
                                                  const DecisionAnswer& a) {
  if (a.current > kMaxOptionIndex || a.selected > kMaxOptionIndex || a.ptyGen == 0 || a.sessionId.empty()) {
    return core::fail(kInvalidAnswer);
  }
  const std::string keys = decision_keys(a.current, a.selected);

  std::unique_lock lock(app.sessions->mu);
  auto it = app.sessions->value.find(a.tabId);
  if (it == app.sessions->value.end()) return core::fail(kTerminalGone);
  pty::PtySession& session = *it->second;
  if (session.ptyGen != a.ptyGen) return core::fail(kGenerationChanged);
  if (!session.localAgy || session.loginTerminal) return core::fail(kAnswerInSession);
  if (auto refused = defer_app_input_during_switch(switchStore, a.tabId)) return core::fail(*refused);
  {
    // Taken while the session table is still locked, so the tab's incarnation cannot change
    // between this check and the write turn.
    std::lock_guard states(agentStates.mu);
    auto entry = agentStates.sessions.find(a.sessionId);
    if (entry == agentStates.sessions.end()) return core::fail(kSessionEnded);
    agent_state::AgentState& state = entry->second;
    if (!state.pendingDecision) return core::fail(kNoLongerPending);
    const agent_state::PendingDecision& decision = *state.pendingDecision;
    // The larger index must be below the option count: with three options, 2 passes and 3 is
    // refused.
    const bool matches = state.activity == agent_state::Activity::Waiting && state.waitingKind == "question" &&
                         decision.tabId == a.tabId && decision.ptyGen == a.ptyGen && decision.id == a.decisionId &&
                         std::max(a.current, a.selected) < decision.options.size() && state.subagents.empty() &&
                         state.bgTasks == 0;
    if (!matches) return core::fail(kStateChanged);
    // Cleared under the same lock as the check, so a repeated submit of this question finds
    // nothing pending and types no second Enter.
    if (a.current == a.selected) state.pendingDecision.reset();
  }
  return take_write_turn(lock, session, keys);
}

}  // namespace quelt_lib::terminals
