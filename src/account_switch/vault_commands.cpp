/*
 * Runs the vault commands: list, edit notes, save the current login, remove, clear and settle a
 * failed rollback, plus the command entry for a vault switch. Commands that change the vault here
 * pass through admitted, which checks that they may run, holds the store's busy flag during the
 * work and answers with a fresh list. Credentials live in the backend and their descriptions in an
 * index file, so the order of the two writes matters in each step. The handlers at the end read
 * their arguments, then do the work on a separate thread.
 */
#include "account_switch/vault_commands.hpp"

#include <algorithm>
#include <set>

#include "account_switch/login_prepare.hpp"
#include "account_switch/vault_switch.hpp"
#include "agy/credential/vault_error.hpp"
#include "core/clock.hpp"
#include "core/text.hpp"
#include "ipc/command_call.hpp"
#include "ipc/command_table.hpp"

namespace quelt_lib::account_switch {

namespace {

namespace json = core::json;
namespace ac = agy_credential;
using json::ordered_json;

std::string message_of(ac::VaultError error) { return std::string(ac::vault_error_message(error)); }

// Byte order of the e-mails with A-Z folded; a prefix first.
bool folded_less(const std::string& a, const std::string& b) {
  return core::text::ascii_lower(a) < core::text::ascii_lower(b);
}

// The admission steps shared by every command but the list, in their order. `confirmed` only for
// the commands that ask for a confirmation.
std::optional<std::string> admit(AccountSwitchStore& store, std::optional<bool> confirmed, VaultBusyHold& hold) {
  // The terminal table is read before vault_guard takes the store's lock, because the table comes
  // first in the lock order. A request that fails several checks gets the first refusal:
  // unsupported, then unconfirmed, then busy, then the guard's.
  const bool loginTerminalOpen = find_open_login_terminal().has_value();
  if (!store.vault_supported()) return std::string(kVaultUnsupported);
  // An empty `confirmed` means the command asks for no confirmation and passes; a false one is
  // refused.
  if (confirmed && !*confirmed) return std::string(kVaultConfirmFirst);
  if (!hold.take(store)) return std::string(kVaultBusy);
  return vault_guard(store, loginTerminalOpen);
}

// The work after admission, then the list; the hold goes before the answer.
template <class Work>
core::Result<VaultList> admitted(AccountSwitchStore& store, std::optional<bool> confirmed, Work&& work) {
  // Declared here, not in admit, so that the busy flag stays taken through the work and the
  // building of the list.
  VaultBusyHold hold;
  if (std::optional<std::string> refused = admit(store, confirmed, hold)) return core::fail(*refused);
  core::Status done = work();
  QUELT_RETURN_IF_ERROR(done);
  return build_vault_list(store);
}

}  // namespace

bool VaultBusyHold::take(AccountSwitchStore& store) {
  // exchange tests and sets in one step, so of two commands arriving together one gets false and
  // goes on. The loser leaves store_ unset, and its release therefore cannot clear the winner's
  // flag.
  if (store.vaultBusy.exchange(true)) return false;
  store_ = &store;
  return true;
}

void VaultBusyHold::release() {
  // A hold that took nothing, or was already released, does nothing here.
  if (store_ != nullptr) store_->vaultBusy.store(false);
  store_ = nullptr;
}

ordered_json vault_list_json(const VaultList& list) {
  ordered_json j;
  j["supported"] = list.supported;
  j["entries"] = json::array_of(list.entries, [](const ac::VaultIndexEntry& e) {
    ordered_json entry;
    entry["email"] = e.email;
    entry["savedAtMs"] = e.savedAtMs;
    entry["fingerprint"] = e.fingerprintShort;
    entry["note"] = e.note;
    entry["tags"] = e.tags;
    // The key is left out when no quota is stored, whereas recovery below is written as null when
    // there is no warning.
    if (e.lastQuota) entry["lastQuota"] = ac::vault_quota_json(*e.lastQuota);
    return entry;
  });
  j["recovery"] = json::or_null(list.recovery);
  return j;
}

// Takes the terminal table for a moment, so it must not be called with the store's lock held.
std::optional<LoginTerminal> find_open_login_terminal() { return current_switch_terminals().loginTerminal; }

std::optional<std::string> vault_guard(AccountSwitchStore& store, bool loginTerminalOpen) {
  std::lock_guard lock(store.mu);
  const AccountSwitchState& state = store.state;
  // A vault switch in flight is reported ahead of an open login terminal or a running logout. The
  // answer describes this moment only, as the lock is released on return.
  if (state.record && state.record->vaultSwitchInFlight) return std::string(kVaultSwitching);
  if (loginTerminalOpen || state.logoutRunning) return std::string(kVaultLoginOrLogout);
  return std::nullopt;
}

std::vector<std::string> normalize_tags(const std::vector<std::string>& tags) {
  std::vector<std::string> kept;
  for (const std::string& tag : tags) {
    std::string trimmed(core::text::trim(tag));
    // Blank tags are dropped, while order and duplicates stay: " a ", "" and "a" become "a" and
    // "a".
    if (!trimmed.empty()) kept.push_back(std::move(trimmed));
  }
  return kept;
}

core::Result<VaultList> build_vault_list(AccountSwitchStore& store) {
  VaultList list;
  list.supported = store.vault_supported();
  // Without vault support the index is not read and the entries stay empty, but the recovery
  // warning is still reported.
  if (list.supported) {
    core::Result<ac::VaultIndexFile> index = ac::load_vault_index(store.vaultIndexPath);
    QUELT_RETURN_IF_ERROR(index);
    list.entries = std::move(index->entries);
    // Entries whose e-mails are equal after folding keep their order from the index file.
    std::stable_sort(list.entries.begin(), list.entries.end(),
                     [](const ac::VaultIndexEntry& a, const ac::VaultIndexEntry& b) { return folded_less(a.email, b.email); });
  }
  list.recovery = store.recovery_warning();
  return list;
}

core::Status save_current_credential(AccountSwitchStore& store, const std::string& email, const std::string& credential) {
  core::Result<ac::VaultIndexFile> index = ac::load_vault_index(store.vaultIndexPath);
  QUELT_RETURN_IF_ERROR(index);
  const ac::VaultIndexEntry* found = ac::find_vault_entry(*index, email);
  const bool isNew = found == nullptr;
  // An existing entry's own spelling is used as the key, so the new credential replaces the saved
  // one instead of landing beside it under another spelling.
  const std::string key = isNew ? email : found->email;
  if (std::optional<ac::VaultError> failed = store.credentialBackend->vault_write(key, credential)) {
    return core::fail(message_of(*failed));
  }
  const uint64_t savedAt = core::now_ms();
  const std::string fingerprint = ac::credential_fingerprint(credential);
  // Read again under the lock: the status line may have stored a quota since.
  core::Status written = ac::change_vault_index(store.vaultIndexPath, [&](ac::VaultIndexFile& now) {
    // The entry is looked up again in the fresh index. If it is there, its note, tags and quota
    // are left alone; if not, one is added with those empty.
    if (ac::VaultIndexEntry* entry = ac::find_vault_entry(now, key)) {
      entry->savedAtMs = savedAt;
      entry->fingerprintShort = fingerprint;
    } else {
      now.entries.push_back({key, savedAt, fingerprint, "", {}, std::nullopt});
    }
    return true;
  });
  if (!written) {
    // No saved login may exist without its entry.
    if (isNew) (void)store.credentialBackend->vault_delete(key);
    return written;
  }
  return {};
}

// The list skips admission, so it can be shown while another vault command is busy.
core::Result<VaultList> account_vault_list(AccountSwitchStore& store) { return build_vault_list(store); }

core::Result<VaultList> update_vault_meta(AccountSwitchStore& store, const std::string& email, const std::string& note,
                                          const std::vector<std::string>& tags) {
  return admitted(store, std::nullopt, [&]() -> core::Status {
    const std::string trimmed(core::text::trim(email));
    if (trimmed.empty()) return core::fail(kVaultNeedEmail);
    // Set inside the callback because a false return from it is not a failed status; this flag is
    // what tells a missing entry from a stored change.
    bool found = false;
    core::Status written = ac::change_vault_index(store.vaultIndexPath, [&](ac::VaultIndexFile& index) {
      ac::VaultIndexEntry* entry = ac::find_vault_entry(index, trimmed);
      if (entry == nullptr) return false;
      found = true;
      entry->note = std::string(core::text::trim(note));
      entry->tags = normalize_tags(tags);
      return true;
    });
    QUELT_RETURN_IF_ERROR(written);
    if (!found) return core::fail(kVaultNoSuchEntry);
    return {};
  });
}

core::Result<VaultList> account_vault_save_current(AccountSwitchStore& store, bool confirmed) {
  return admitted(store, confirmed, [&]() -> core::Status {
    core::Result<std::string> status = switch_surroundings()->loginStatus();
    // The credential is filed under the e-mail agy reports, not one from the caller. A failed
    // status and a blank e-mail get the same refusal, since a credential without a known owner
    // must not be saved.
    const std::string email = status ? std::string(core::text::trim(*status)) : std::string();
    if (email.empty()) return core::fail(kVaultStatusUnconfirmed);
    ac::KeychainRead current = store.credentialBackend->native_read();
    // A read error and an absent credential are told apart: the first gives the backend's message,
    // the second says there is nothing to save.
    if (current.error) return core::fail(message_of(*current.error));
    if (!current.value) return core::fail(kVaultNothingToSave);
    return save_current_credential(store, email, *current.value);
  });
}

core::Result<VaultList> account_vault_remove(AccountSwitchStore& store, const std::string& email) {
  return admitted(store, std::nullopt, [&]() -> core::Status {
    core::Result<ac::VaultIndexFile> index = ac::load_vault_index(store.vaultIndexPath);
    QUELT_RETURN_IF_ERROR(index);
    const std::string trimmed(core::text::trim(email));
    const ac::VaultIndexEntry* found = ac::find_vault_entry(*index, trimmed);
    // An e-mail without an entry is still deleted from the backend under its trimmed text, which
    // clears a credential whose entry is gone; the index is then left untouched.
    const std::string key = found ? found->email : trimmed;
    // The credential goes first. If that fails the entry stays, so the login is still listed and
    // can be removed again.
    if (std::optional<ac::VaultError> failed = store.credentialBackend->vault_delete(key)) {
      return core::fail(message_of(*failed));
    }
    if (!found) return {};
    return ac::change_vault_index(store.vaultIndexPath, [&](ac::VaultIndexFile& now) {
      auto at = std::find_if(now.entries.begin(), now.entries.end(),
                             [&](const ac::VaultIndexEntry& e) { return ac::emails_match(e.email, key); });
      if (at == now.entries.end()) return false;
      now.entries.erase(at);
      return true;
    });
  });
}

core::Result<VaultList> account_vault_clear(AccountSwitchStore& store) {
  return admitted(store, std::nullopt, [&]() -> core::Status {
    // Clearing ends by discarding the leftovers of a switch, and a pending warning is about those.
    // They have to go through account_vault_resolve_recovery, which asks for a confirmation.
    if (store.recovery_warning()) return core::fail(kVaultWarningPending);
    core::Result<ac::VaultIndexFile> index = ac::load_vault_index(store.vaultIndexPath);
    QUELT_RETURN_IF_ERROR(index);
    std::set<std::string> deleted;
    std::set<std::string> kept;
    std::optional<ac::VaultError> lastFailure;
    // A failure does not stop the loop. With three entries and a failed deletion of the second,
    // the first and third leave the index, the second stays, and its error is the answer.
    for (const ac::VaultIndexEntry& entry : index->entries) {
      if (std::optional<ac::VaultError> failed = store.credentialBackend->vault_delete(entry.email)) {
        lastFailure = failed;
        kept.insert(entry.email);
      } else {
        deleted.insert(entry.email);
      }
    }
    // Written even when some deletions failed: the entries of deleted items must go.
    core::Status written = ac::change_vault_index(store.vaultIndexPath, [&](ac::VaultIndexFile& now) {
      std::erase_if(now.entries, [&](const ac::VaultIndexEntry& e) {
        // An e-mail listed twice can land in both sets when one deletion works and the next fails;
        // it is then kept. Entries added since the index was loaded are in neither set and stay as
        // well.
        return deleted.contains(e.email) && !kept.contains(e.email);
      });
      return true;
    });
    QUELT_RETURN_IF_ERROR(written);
    // Leftovers are discarded only once each deletion has succeeded.
    if (lastFailure) return core::fail(message_of(*lastFailure));
    if (std::optional<std::string> failed = ac::discard_switch_leftovers(*store.credentialBackend, store.journalPath)) {
      return core::fail(*failed);
    }
    return {};
  });
}

core::Result<VaultList> account_vault_resolve_recovery(AccountSwitchStore& store, bool confirmed) {
  core::Result<VaultList> list = admitted(store, confirmed, [&]() -> core::Status {
    if (!store.recovery_warning()) return core::fail(kVaultNoWarning);
    if (std::optional<std::string> failed = ac::discard_switch_leftovers(*store.credentialBackend, store.journalPath)) {
      return core::fail(*failed);
    }
    // Cleared only after the leftovers are gone, so a failed discard keeps the warning and the
    // command can be run again. The store's lock is taken after the discard and covers just the
    // record and the file.
    store.set_recovery_warning(std::nullopt);
    std::lock_guard lock(store.mu);
    std::optional<AccountSwitchRecord>& record = store.state.record;
    // Only a record that ended in a failed rollback is rewritten; a record with another outcome
    // keeps its own detail and error.
    if (record && record->vaultOutcome == "rollback_failed") {
      record->vaultOutcome.reset();
      record->vaultError.reset();
      record->detail = kVaultWarningResolved;
      record->updatedAtMs = core::now_ms();
    }
    (void)serialize_account_switch_file(store);
    return {};
  });
  // Emitted after admitted has returned, so neither the busy flag nor the lock taken in the work
  // is held by then.
  if (list) emit_account_switch_state(snapshot(store));
  return list;
}

namespace {

using ListStep = core::Result<VaultList> (*)(AccountSwitchStore&);

CommandResult list_answer(const core::Result<VaultList>& list) {
  QUELT_RETURN_IF_ERROR(list);
  return vault_list_json(*list);
}

// The keychain and agy run for seconds each: on a thread of their own, never a runtime worker.
template <class Body>
CommandResult on_vault_thread(CommandCall& call, Body body) {
  return call.answer_on_thread("quelt-vault", [body = std::move(body)]() -> CommandResult { return list_answer(body()); });
}

// The step is a template argument, so each instance is a plain handler that can be installed by
// name; list and clear share this one.
template <ListStep step>
CommandResult list_command(CommandCall& call) {
  auto store = call.state<AccountSwitchStore>("store");
  return on_vault_thread(call, [store] { return step(*store); });
}

CommandResult update_meta_command(CommandCall& call) {
  auto store = call.state<AccountSwitchStore>("store");
  // Arguments are read before the thread starts, and the lambda captures these values rather than
  // the call.
  std::string email = call.arg<std::string>("email");
  std::string note = call.arg<std::string>("note");
  std::vector<std::string> tags = call.arg<std::vector<std::string>>("tags");
  return on_vault_thread(call, [store, email, note, tags] { return update_vault_meta(*store, email, note, tags); });
}

// Passes the flag on unchecked; a false one is refused later in admit, after the vault support
// check.
template <core::Result<VaultList> (*step)(AccountSwitchStore&, bool)>
CommandResult confirmed_command(CommandCall& call) {
  auto store = call.state<AccountSwitchStore>("store");
  const bool confirmed = call.arg<bool>("confirmed");
  return on_vault_thread(call, [store, confirmed] { return step(*store, confirmed); });
}

CommandResult remove_command(CommandCall& call) {
  auto store = call.state<AccountSwitchStore>("store");
  std::string email = call.arg<std::string>("email");
  return on_vault_thread(call, [store, email] { return account_vault_remove(*store, email); });
}

CommandResult switch_command(CommandCall& call) {
  auto store = call.state<AccountSwitchStore>("store");
  std::string target = call.arg<std::string>("targetEmail");
  std::string mode = call.arg<std::string>("mode");
  // Starts its own thread instead of using on_vault_thread, because its answer is the switch state
  // and not a vault list.
  return call.answer_on_thread("quelt-vault", [store, target, mode]() -> CommandResult {
    core::Result<AccountSwitchSnapshot> s = account_vault_switch(*store, target, mode);
    QUELT_RETURN_IF_ERROR(s);
    return account_switch_state_json(*s);
  });
}

}  // namespace

// Ties the command names to the handlers above; a command's name and its argument keys together
// form what callers depend on.
void install_account_vault_commands() {
  install_command_body("account_vault_list", list_command<account_vault_list>);
  install_command_body("account_vault_update_meta", update_meta_command);
  install_command_body("account_vault_save_current", confirmed_command<account_vault_save_current>);
  install_command_body("account_vault_remove", remove_command);
  install_command_body("account_vault_clear", list_command<account_vault_clear>);
  install_command_body("account_vault_resolve_recovery", confirmed_command<account_vault_resolve_recovery>);
  install_command_body("account_vault_switch", switch_command);
}

}  // namespace quelt_lib::account_switch
