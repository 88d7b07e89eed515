// Answering agy's single-choice question from buttons outside the terminal: arrow keys move the
// highlight, Enter submits it. Nothing is typed unless the terminal, its incarnation, the session
// and the question are exactly the ones the buttons were made for.
#pragma once

#include <cstdint>
#include <string>

#include "account_switch/account_switch_store.hpp"
#include "agent_state/agent_state_store.hpp"
#include "core/result.hpp"
#include "terminals/pty_control.hpp"

namespace quelt_lib {
struct AppState;
}

namespace quelt_lib::terminals {

struct DecisionAnswer {
  std::string tabId;
  std::string sessionId;
  uint64_t ptyGen = 0;
  std::string decisionId;
  uint64_t current = 0;   // the highlighted option
  uint64_t selected = 0;  // the chosen option
};

// CR when current == selected (and the question is then no longer pending), else that many
// ESC [ B (down) or ESC [ A (up).
std::string decision_keys(uint64_t current, uint64_t selected);

// The checks of an answer, then its keys take their turn among the tab's writes.
core::Result<AdmittedWrite> admit_decision_answer(AppState& app, account_switch::AccountSwitchStore& switchStore,
                                                  agent_state::AgentStateStore& agentStates,
                                                  const DecisionAnswer& answer);
// admit_decision_answer, then the keys written.
core::Status decision_answer(AppState& app, account_switch::AccountSwitchStore& switchStore,
                             agent_state::AgentStateStore& agentStates, const DecisionAnswer& answer);

}  // namespace quelt_lib::terminals
