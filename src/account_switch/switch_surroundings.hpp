// What an account switch needs from the modules above it: the terminal-session table (held while a
// switch decides on the terminals it counted), removing the login terminal, and agy's own account
// commands with the configured agy path. The roof installs them; until it does there are no
// terminals and agy is looked up on its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace quelt_lib::account_switch {

struct LoginTerminal {
  std::string tabId;
  uint64_t ptyGen = 0;
};

// The running terminals as a switch sees them.
struct SwitchTerminals {
  std::vector<std::string> affected;          // local agy, not login terminals, byte order
  std::optional<LoginTerminal> loginTerminal;  // the first local agy login terminal found
};

struct SwitchSurroundings {
  // Calls `inside` while the terminal-session table is held, so that no terminal starts or ends
  // until it returns; `inside` may take the store's lock (the table comes first in the lock order).
  std::function<void(const std::function<void(const SwitchTerminals&)>& inside)> withTerminals;
  // Takes the tab's session out of the table and stops its process; nothing for an unknown tab.
  std::function<void(const std::string& tabId)> removeTerminal;
  // `agy login --status` and `agy logout` with the configured path (Result: the e-mail; logout:
  // nothing on success, else the failure text). Called without any lock held.
  std::function<core::Result<std::string>()> loginStatus;
  std::function<std::optional<std::string>()> logout;
};

// Replaces what was installed; a part left unset keeps its default.
void set_switch_surroundings(SwitchSurroundings surroundings);
std::shared_ptr<const SwitchSurroundings> switch_surroundings();

// The running terminals, read with the table held and released again.
SwitchTerminals current_switch_terminals();

}  // namespace quelt_lib::account_switch
