/*
 * Keeps one replaceable set of callbacks through which the switch code reaches terminals and agy.
 * Setting a new set fills its gaps with defaults, so callers can invoke any member without testing
 * it, where an empty std::function would throw.
 */
#include "account_switch/switch_surroundings.hpp"

#include "agy/login/official_commands.hpp"
#include "core/replaceable.hpp"

namespace quelt_lib::account_switch {

namespace {

SwitchSurroundings with_defaults(SwitchSurroundings s) {
  // The default still calls `inside`, with an empty table, so a switch begun before installation
  // gets an answer.
  if (!s.withTerminals) s.withTerminals = [](const auto& inside) { inside(SwitchTerminals{}); };
  if (!s.removeTerminal) s.removeTerminal = [](const std::string&) {};
  if (!s.loginStatus) s.loginStatus = [] { return agy_login::agy_login_status(""); };
  if (!s.logout) s.logout = [] { return agy_login::agy_logout(""); };
  return s;
}

// Never destroyed: a terminal's waiter may still reach it while the process ends.
core::Replaceable<SwitchSurroundings>& installed() {
  static auto* s = new core::Replaceable<SwitchSurroundings>(with_defaults({}));
  return *s;
}

}  // namespace

void set_switch_surroundings(SwitchSurroundings surroundings) {
  installed().set(with_defaults(std::move(surroundings)));
}

// The shared pointer keeps the set in use alive if another is installed meanwhile.
std::shared_ptr<const SwitchSurroundings> switch_surroundings() { return installed().get(); }

SwitchTerminals current_switch_terminals() {
  SwitchTerminals seen;
  switch_surroundings()->withTerminals([&](const SwitchTerminals& now) { seen = now; });
  return seen;
}

}  // namespace quelt_lib::account_switch
