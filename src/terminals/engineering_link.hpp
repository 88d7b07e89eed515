// What the terminals ask of engineering mode: register a started tab with its hook token, end a
// tab's record, cancel a pending automatic continuation on Ctrl-C, and publish a tab's state.
// Engineering mode installs its operations at start; until it does, there are no records (every
// call is a no-op that reports "nothing changed").
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace quelt_lib::terminals {

struct EngineeringLink {
  // A fresh record for the tab (root: the canonical working folder), replacing an earlier one
  // and stopping that record's running job.
  std::function<void(const std::string& tabId, const std::string& root, const std::string& hookToken)>
      registerTab;
  // Removes the tab's record when no token is given or the record's token equals it; true when
  // a record was removed.
  std::function<bool(const std::string& tabId, const std::optional<std::string>& hookToken)> endTab;
  // True when the tab's current batch had an automatic continuation that is now cancelled.
  std::function<bool(const std::string& tabId)> cancelContinuation;
  // Emits `engineering-state` for the tab.
  std::function<void(const std::string& tabId)> emitState;
};

void set_engineering_link(EngineeringLink link);

void register_tab_engineering(const std::string& tabId, const std::string& root, const std::string& hookToken);
bool end_tab_engineering(const std::string& tabId, const std::optional<std::string>& hookToken);
bool cancel_engineering_continuation(const std::string& tabId);
void emit_engineering_state(const std::string& tabId);

}  // namespace quelt_lib::terminals
