/*
 * Holds the state of an account switch, saves it to disk and turns it into the JSON that the UI
 * receives. Data goes one way: the state under store.mu is copied into a numbered snapshot, the
 * snapshot becomes JSON, and that text is emitted as a UI event, so the later steps need no lock.
 * Saving works on the live state instead, and first sets aside the bytes of a file that could not
 * be read. The recovery warning stands apart, under a mutex of its own.
 */
#include "account_switch/account_switch_store.hpp"

#include <set>

#include "account_switch/switch_records.hpp"
#include "agy/paths.hpp"
#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "ipc/ui_events.hpp"

namespace quelt_lib::account_switch {

using core::json::ordered_json;

namespace {

// Starts from an explicit array so that an empty list is written as [] and not as null.
ordered_json strings(const std::vector<std::string>& items) {
  ordered_json list = ordered_json::array();
  for (const std::string& s : items) list.push_back(s);
  return list;
}

// An optional field with no value is left out altogether, so a reader must test for the key and
// not for null.
ordered_json host_to_json(const HostAccount& h) {
  ordered_json j;
  j["email"] = h.email;
  j["verifiedLive"] = h.verifiedLive;
  if (h.tabId) j["tabId"] = *h.tabId;
  if (h.ptyGen) j["ptyGen"] = *h.ptyGen;
  j["observedAtMs"] = h.observedAtMs;
  if (h.source) j["source"] = *h.source;
  return j;
}

// The e-mail that the cached quota names in its subscription tier, when no login was observed.
HostAccount host_from_quota_cache(const std::filesystem::path& dataDir) {
  // Each early return below hands back this default host, so a missing, oversized or malformed
  // cache means "no account known" and not an error.
  HostAccount host;
  auto bytes = core::read_file_limited(dataDir / "quota-cache.json", 4 << 20);
  // A file over 4 MiB is cut off by the read, and a cut-off JSON text is not worth parsing.
  if (!bytes.ok() || bytes->truncated) return host;
  auto value = core::json::parse(bytes->bytes, {.keep_duplicates = false});
  if (!value.ok()) return host;
  const core::json::Value* subscription = core::json::object_member(*value, "subscription");
  const std::string* tier = subscription ? core::json::string_member(*subscription, "tier") : nullptr;
  if (tier == nullptr) return host;
  const std::string email(core::text::trim(*tier));
  if (email.empty() || email.find('@') == std::string::npos) return host;
  host.email = email;
  if (std::optional<uint64_t> observed = core::json::unsigned_member(*value, "accountObservedAtMs")) {
    host.observedAtMs = *observed;
  }
  return host;
}

}  // namespace

// Sets paths and the credential backend only; the switch file is not read here. The snapshot code
// looks for quota-cache.json in the parent directory of switchPath, so that path has to stay
// directly inside dataDir.
std::shared_ptr<AccountSwitchStore> make_account_switch_store(
    const std::filesystem::path& dataDir, const std::optional<std::filesystem::path>& home) {
  auto store = std::make_shared<AccountSwitchStore>();
  store->switchPath = dataDir / "account-switch.json";
  store->vaultIndexPath = dataDir / "vault-index.json";
  store->journalPath = dataDir / "agy-switch-journal.json";
  store->credentialBackend = std::make_shared<agy_credential::KeychainCredentialBackend>(
      agy_credential::default_credential_places(home), agy_credential::KeychainAccess{}, store->vaultSupported);
  return store;
}

// Returns a copy made while the lock is held, so the caller can use it while another thread sets a
// new warning.
std::optional<std::string> AccountSwitchStore::recovery_warning() const {
  std::lock_guard lock(recoveryWarningMu_);
  return recoveryWarning_;
}

void AccountSwitchStore::set_recovery_warning(std::optional<std::string> warning) {
  std::lock_guard lock(recoveryWarningMu_);
  recoveryWarning_ = std::move(warning);
}

std::string_view mode_name(AccountSwitchMode mode) {
  return mode == AccountSwitchMode::LoginOnly ? "login_only" : "handoff";
}

// The switch has no default case, so compilers that check enum switches can point out a stage
// added without a name. The return after it serves only values outside the enum.
std::string_view stage_name(AccountSwitchStage stage) {
  switch (stage) {
    case AccountSwitchStage::AwaitingExits: return "awaiting_exits";
    case AccountSwitchStage::AwaitingLogin: return "awaiting_login";
    case AccountSwitchStage::Resuming: return "resuming";
    case AccountSwitchStage::Paused: return "paused";
    case AccountSwitchStage::IdentityMismatch: return "identity_mismatch";
    case AccountSwitchStage::IdentityUnverified: return "identity_unverified";
    case AccountSwitchStage::SessionInaccessible: return "session_inaccessible";
    case AccountSwitchStage::Completed: return "completed";
    case AccountSwitchStage::Canceled: return "canceled";
  }
  return "canceled";
}

std::string_view pause_reason_name(PauseReason reason) {
  switch (reason) {
    case PauseReason::Switching: return "switching";
    case PauseReason::Restart: return "restart";
    case PauseReason::Canceled: return "canceled";
    case PauseReason::NewSession: return "new_session";
  }
  return "switching";
}

// Clears what was noted about a resume, so that values from an earlier attempt can't be taken for
// those of the next. resumeTabId is not touched.
void clear_resume_signals(AccountSwitchRecord& r) {
  r.resumePtyGen.reset();
  r.resumeExitCode.reset();
  r.observedEmail.reset();
  r.observedSessionId.reset();
  r.observedState.reset();
}

bool has_pending_work(const AccountSwitchSource& source) {
  return !source.queuedItems.empty() || source.inFlightText.has_value() || !source.inFlightItems.empty();
}

// Only the two final stages count as inactive; paused, mismatched and unverified switches are
// still active.
bool is_active(AccountSwitchStage stage) {
  return stage != AccountSwitchStage::Completed && stage != AccountSwitchStage::Canceled;
}

// The locking form. account_switch_snapshot takes no lock itself, so code that already holds
// store.mu calls that one directly.
AccountSwitchSnapshot snapshot(AccountSwitchStore& store) {
  std::lock_guard lock(store.mu);
  return account_switch_snapshot(store);
}

// Works on a full snapshot, so asking also raises the revision and, with no host account in the
// state, reads the quota cache. A finished record may still be present, hence the check of its
// stage.
bool agy_account_switch_active(AccountSwitchStore& store) {
  AccountSwitchSnapshot s = snapshot(store);
  return s.active && is_active(s.active->stage);
}

// Gathers tabs from two places, and the set drops duplicates and sorts them. With a paused
// recovery for "t1" and a paused record whose source is "t1" and resume tab "t2", the result is
// "t1", "t2". The record's tabs count only while queuePaused is set, and empty ids are skipped.
std::vector<std::string> paused_tab_ids(const AccountSwitchState& state) {
  std::set<std::string> ids;
  for (const auto& [tab, recovery] : state.recoveries) {
    if (recovery.pauseReason) ids.insert(tab);
  }
  if (state.record && state.record->queuePaused) {
    if (state.record->source && !state.record->source->tabId.empty()) ids.insert(state.record->source->tabId);
    if (state.record->resumeTabId && !state.record->resumeTabId->empty()) ids.insert(*state.record->resumeTabId);
  }
  return {ids.begin(), ids.end()};
}

std::string account_switch_file_text(const AccountSwitchState& state) {
  return core::json::to_pretty(switch_file_json(state));
}

core::Status serialize_account_switch_file(const std::filesystem::path& path, const AccountSwitchState& state) {
  return core::atomic_write(path, account_switch_file_text(state));
}

// Saves the store's live state without taking a lock. If the unread bytes can't be set aside, it
// returns that error with unreadFile still set, so the next save tries again before it writes;
// they are dropped only once the copy is kept.
core::Status serialize_account_switch_file(AccountSwitchStore& store) {
  if (store.unreadFile) {
    // Nothing is written over the file until its bytes are safe.
    if (auto kept = core::set_aside_bad_file(store.switchPath, ".bad-", &*store.unreadFile); !kept) {
      return core::fail(kept.error());
    }
    store.unreadFile.reset();
  }
  return serialize_account_switch_file(store.switchPath, store.state);
}

AccountSwitchSnapshot account_switch_snapshot(AccountSwitchStore& store) {
  AccountSwitchState& state = store.state;
  AccountSwitchSnapshot snapshot;
  // fetch_add returns the old value, so adding 1 gives the number just stored: from 4, both become
  // 5. Two snapshots of one store therefore don't share a revision, and the higher one is the
  // later.
  snapshot.revision = store.revision.fetch_add(1) + 1;
  // The account from the quota cache goes into the snapshot only and is not stored in the state,
  // so the file is read again each time until the state has a host account.
  snapshot.hostAccount = state.hostAccount ? *state.hostAccount : host_from_quota_cache(store.switchPath.parent_path());
  snapshot.active = state.record;
  snapshot.pausedTabIds = paused_tab_ids(state);
  // Only the recovery itself is passed on; the tab id it is keyed by is dropped.
  for (const auto& [tab, recovery] : state.recoveries) snapshot.recoveries.push_back(recovery);
  return snapshot;
}

std::string serialize_account_switch_state(const AccountSwitchSnapshot& snapshot) {
  return core::json::to_compact(account_switch_state_json(snapshot));
}

ordered_json account_switch_state_json(const AccountSwitchSnapshot& snapshot) {
  ordered_json j;
  j["revision"] = snapshot.revision;
  j["hostAccount"] = host_to_json(snapshot.hostAccount);
  // With no switch on record the key is still written, as null, unlike the optional host fields,
  // which are left out.
  j["active"] = snapshot.active ? record_to_json(*snapshot.active) : ordered_json(nullptr);
  j["pausedTabIds"] = strings(snapshot.pausedTabIds);
  j["recoveries"] = core::json::array_of(snapshot.recoveries, recovery_to_json);
  return j;
}

void emit_account_switch_state(const AccountSwitchSnapshot& snapshot) {
  ipc::emit_ui_event_json(ipc::events::kAccountSwitchState, serialize_account_switch_state(snapshot));
}

}  // namespace quelt_lib::account_switch
