/*
 * Turns the page's account-switch calls into steps on the shared store and answers with the
 * resulting state as JSON. Each command body fetches the store from its call, reads the arguments,
 * runs one step and serialises the snapshot that step hands back, so the reply is built without
 * holding `mu`. The two bodies that run agy's login checks answer from a thread of their own; the
 * rest answer in place. The edit of a parked queue is implemented here as well: it changes memory
 * under the lock, writes the file, undoes the change if the write fails, and emits only after the
 * lock is gone.
 */
#include "account_switch/commands.hpp"

#include "account_switch/login_prepare.hpp"
#include "account_switch/resume.hpp"
#include "account_switch/switch_begin.hpp"
#include "account_switch/switch_end.hpp"
#include "account_switch/switch_file.hpp"
#include "ipc/command_call.hpp"
#include "ipc/command_table.hpp"

namespace quelt_lib::account_switch {

namespace {

namespace json = core::json;

// Keeps the array order, because the result replaces the parked queue as it stands.
std::vector<SwitchQueueItem> read_items(const json::Value& v) {
  std::vector<SwitchQueueItem> items;
  for (const json::Value& one : json::read_array(v)) items.push_back(read_switch_queue_item(one));
  return items;
}

// Even this plain read advances the store's revision, since taking a snapshot does. The lock is
// held only inside `snapshot()`; the text is built from the copy.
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

// The commands that answer with the snapshot alone.
using SnapshotStep = core::Result<AccountSwitchSnapshot> (*)(AccountSwitchStore&);
// The step is a template argument rather than a parameter, so every instance has the plain
// `CommandResult(CommandCall&)` shape of the handwritten bodies and can be installed like them.
template <SnapshotStep step>
CommandResult snapshot_command(CommandCall& call) {
  auto store = call.state<AccountSwitchStore>("store");
  core::Result<AccountSwitchSnapshot> s = step(*store);
  QUELT_RETURN_IF_ERROR(s);
  return call.answer_compact(serialize_account_switch_state(*s));
}

// {"<key>":<text>,"snapshot":<snapshot>}, keys in that order.
json::ordered_json text_and_snapshot(const char* key, const std::string& text, const AccountSwitchSnapshot& s) {
  json::ordered_json j;
  // An ordered_json keeps insertion order, so these two assignments fix the order of the keys in
  // the reply.
  j[key] = text;
  j["snapshot"] = account_switch_state_json(s);
  return j;
}

CommandResult begin_command(CommandCall& call) {
  auto store = call.state<AccountSwitchStore>("store");
  const AccountSwitchBeginReq req = call.arg_with("req", read_begin_req);
  core::Result<AccountSwitchSnapshot> s = account_switch_begin(*store, req);
  QUELT_RETURN_IF_ERROR(s);
  return call.answer_compact(serialize_account_switch_state(*s));
}

// agy runs for up to about 13 s: on a thread of its own, never a runtime worker.
CommandResult prepare_login_command(CommandCall& call) {
  auto store = call.state<AccountSwitchStore>("store");
  const std::string candidate = call.arg<std::string>("candidateTabId");
  // The store handle and the tab id are captured by value: the thread may still be running when
  // this function's locals are gone.
  return call.answer_on_thread("quelt-agy-login", [store, candidate]() -> CommandResult {
    core::Result<PrepareLoginReply> reply = account_switch_prepare_login(*store, candidate);
    QUELT_RETURN_IF_ERROR(reply);
    return text_and_snapshot("tabId", reply->tabId, reply->snapshot);
  });
}

// A login check that fails is not a failed command here. The reply carries the snapshot either
// way, with the reason beside it.
CommandResult refresh_login_command(CommandCall& call) {
  auto store = call.state<AccountSwitchStore>("store");
  return call.answer_on_thread("quelt-agy-login", [store]() -> CommandResult {
    RefreshLoginReply reply = account_switch_refresh_login_status(*store);
    json::ordered_json j;
    j["snapshot"] = account_switch_state_json(reply.snapshot);
    // The key is written in both cases, as null when there is no error. Both arms are spelled as
    // ordered_json so that the conditional has one type.
    j["error"] = reply.error ? json::ordered_json(*reply.error) : json::ordered_json(nullptr);
    return j;
  });
}

CommandResult back_to_source_command(CommandCall& call) {
  auto store = call.state<AccountSwitchStore>("store");
  // A call without `sourceEmail` is accepted and passes an empty optional on to the step.
  const std::optional<std::string> sourceEmail = call.opt_arg<std::string>("sourceEmail");
  core::Result<AccountSwitchSnapshot> s = account_switch_back_to_source(*store, sourceEmail);
  QUELT_RETURN_IF_ERROR(s);
  return call.answer_compact(serialize_account_switch_state(*s));
}

CommandResult handoff_command(CommandCall& call) {
  auto store = call.state<AccountSwitchStore>("store");
  core::Result<HandoffReply> reply = account_switch_handoff_new_session(*store);
  QUELT_RETURN_IF_ERROR(reply);
  return text_and_snapshot("summary", reply->summary, reply->snapshot);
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
    // The tab id alone is not enough: the tab may have been parked again since the page read it.
    // If the page sends recovery "a" while the tab now holds "b", the edit is refused before
    // anything changes.
    if (found == state.recoveries.end() || found->second.id != recoveryId) return core::fail(kRecoveryChanged);
    AccountSwitchSource& source = found->second.source;
    // Copied before the moves below, as the way back if the file cannot be written.
    const AccountSwitchSource keptRecovery = source;
    source.queuedItems = std::move(queuedItems);
    source.inFlightItems = std::move(inFlightItems);
    // The new in-flight list stands in for the old single text. Left set, that text would still
    // count as pending work.
    source.inFlightText.reset();
    // Two levels of optional: the outer one tells whether the record was touched at all, the inner
    // one is its former source, which may itself be empty. A single level could not tell "not
    // touched" from "had no source".
    std::optional<std::optional<AccountSwitchSource>> keptRecord;
    if (state.record && state.record->id == recoveryId) {
      keptRecord = state.record->source;
      state.record->source = source;
    }
    // Written while `mu` is still held, so no one who takes the lock can see an edit that is later
    // undone. On failure no snapshot is taken, so the revision does not advance and no event goes
    // out.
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

// The names are what the page calls. Steps that need no arguments and answer with the snapshot
// alone share `snapshot_command`; the others have a body of their own.
void install_account_switch_commands() {
  install_command_body("account_switch_status", status_command);
  install_command_body("account_switch_update_queue", update_queue_command);
  install_command_body("account_switch_begin", begin_command);
  install_command_body("account_switch_prepare_login", prepare_login_command);
  install_command_body("account_switch_refresh_login_status", refresh_login_command);
  install_command_body("account_switch_prepare_resume", snapshot_command<account_switch_prepare_resume>);
  install_command_body("account_switch_confirm_login_only", snapshot_command<account_switch_confirm_login_only>);
  install_command_body("account_switch_back_to_source", back_to_source_command);
  install_command_body("account_switch_handoff_new_session", handoff_command);
  install_command_body("account_switch_cancel", snapshot_command<account_switch_cancel>);
  install_command_body("account_switch_dismiss", snapshot_command<account_switch_dismiss>);
}

}  // namespace quelt_lib::account_switch
