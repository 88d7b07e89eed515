/*
 * Passes the terminals' calls on to the set of operations last installed, kept in one process-wide
 * slot. A call first takes a shared pointer to the current set, so a set replaced meanwhile stays
 * alive until that call is done. Operations left empty are skipped.
 */
#include "terminals/engineering_link.hpp"

#include <memory>
#include <utility>

#include "core/replaceable.hpp"

namespace quelt_lib::terminals {

namespace {

// Never destroyed: the threads of a terminal may still be ending when the process exits.
core::Replaceable<EngineeringLink>& slot() {
  static auto* s = new core::Replaceable<EngineeringLink>(EngineeringLink{});
  return *s;
}

std::shared_ptr<const EngineeringLink> current() { return slot().get(); }

}  // namespace

void set_engineering_link(EngineeringLink link) { slot().set(std::move(link)); }

void register_tab_engineering(const std::string& tabId, const std::string& root, const std::string& hookToken) {
  auto link = current();
  if (link->registerTab) link->registerTab(tabId, root, hookToken);
}

bool end_tab_engineering(const std::string& tabId, const std::optional<std::string>& hookToken) {
  auto link = current();
  // An empty operation counts as "nothing removed", which keeps pty_kill from emitting a state for
  // a tab that has no record.
  return link->endTab ? link->endTab(tabId, hookToken) : false;
}

bool cancel_engineering_continuation(const std::string& tabId) {
  auto link = current();
  return link->cancelContinuation ? link->cancelContinuation(tabId) : false;
}

void emit_engineering_state(const std::string& tabId) {
  auto link = current();
  if (link->emitState) link->emitState(tabId);
}

}  // namespace quelt_lib::terminals
