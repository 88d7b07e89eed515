#include "account_switch/commands.hpp"

#include "account_switch/switch_file.hpp"
#include "ipc/command_call.hpp"
#include "ipc/command_table.hpp"

namespace quelt_lib::account_switch {

namespace {

namespace json = core::json;

std::vector<SwitchQueueItem> read_items(const json::Value& v) {
  std::vector<SwitchQueueItem> items;
  for (const json::Value& one : json::read_array(v)) items.push_back(read_switch_queue_item(one));
  return items;
}

CommandResult status_command(CommandCall& call) {
  auto store = call.state<AccountSwitchStore>("store");
  return call.answer_compact(serialize_account_switch_state(snapshot(*store)));
}

CommandResult update_queue_command(CommandCall& call) {
  auto store = call.state<AccountSwitchStore>("store");
  const std::string tabId = call.arg<std::string>("tabId");
  const std::string recoveryId = call.arg<std::string>("recoveryId");
  std::vector<SwitchQueueItem> queued = call.arg_with("queuedItems", read_items);
  std::vector<std::string> inFlight = call.arg<std::vector<std::string>>("inFlightItems");
  core::Result<AccountSwitchSnapshot> s =
      account_switch_update_queue(*store, tabId, recoveryId, std::move(queued), std::move(inFlight));
  QUELT_RETURN_IF_ERROR(s);
  return call.answer_compact(serialize_account_switch_state(*s));
}

}  // namespace

core::Result<AccountSwitchSnapshot> account_switch_update_queue(AccountSwitchStore& store, const std::string& tabId,
                                                                const std::string& recoveryId,
                                                                std::vector<SwitchQueueItem> queuedItems,
                                                                std::vector<std::string> inFlightItems) {
  AccountSwitchSnapshot snapshot;
  {
    std::lock_guard lock(store.mu);
    AccountSwitchState& state = store.state;
    auto found = state.recoveries.find(tabId);
    if (found == state.recoveries.end() || found->second.id != recoveryId) return core::fail(kRecoveryChanged);
    AccountSwitchSource& source = found->second.source;
    const AccountSwitchSource keptRecovery = source;
    source.queuedItems = std::move(queuedItems);
    source.inFlightItems = std::move(inFlightItems);
    source.inFlightText.reset();
    std::optional<std::optional<AccountSwitchSource>> keptRecord;
    if (state.record && state.record->id == recoveryId) {
      keptRecord = state.record->source;
      state.record->source = source;
    }
    if (core::Status s = serialize_account_switch_file(store); !s) {
      source = keptRecovery;
      if (keptRecord) state.record->source = std::move(*keptRecord);
      return core::fail(s.error());
    }
    snapshot = account_switch_snapshot(store);
  }
  emit_account_switch_state(snapshot);
  return snapshot;
}

void install_account_switch_commands() {
  install_command_body("account_switch_status", status_command);
  install_command_body("account_switch_update_queue", update_queue_command);
}

}  // namespace quelt_lib::account_switch
