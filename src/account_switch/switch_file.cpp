/*
 * Loads the saved switch at start and adapts it to a process in which no terminal, login check or
 * vault switch is running yet. The file is read and parsed before the store's lock is taken; the
 * rest happens under it. Version 1 records are first given a recovery entry, then an active record
 * is paused, and last the queues without a reason are checked, so a migrated queue passes that
 * check too.
 */
#include "account_switch/switch_file.hpp"

#include "account_switch/switch_records.hpp"
#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace quelt_lib::account_switch {

namespace {

namespace json = core::json;
using json::Value;

// What the file holds, or nothing to restore (unreadable, malformed, another version).
std::optional<PersistedAccountSwitchFile> load(const std::string& text) {
  core::Result<Value> parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  // The version first: a later version's record need not read as ours.
  if (!parsed->is_object()) return std::nullopt;
  const Value* version = parsed->find("schemaVersion");
  // The sign and integer checks come before uint_value is compared. Versions 1 and 2 go on to the
  // full reader; a 3, a 1.5 or a missing version gives nothing to restore.
  if (version == nullptr || !version->is_integer() || version->negative() ||
      (version->uint_value() != 1 && version->uint_value() != 2)) {
    return std::nullopt;
  }
  try {
    return read_switch_file(*parsed);
  } catch (const json::ReadError&) {
    return std::nullopt;
  }
}

}  // namespace

core::Result<PersistedAccountSwitchFile> parse_account_switch_file(std::string_view text) {
  core::Result<Value> parsed = json::parse(text);
  QUELT_RETURN_IF_ERROR(parsed);
  try {
    return read_switch_file(*parsed);
  } catch (const json::ReadError& e) {
    return core::fail(e.what());
  }
}

void restore_account_switch_state(AccountSwitchStore& store) {
  core::Result<std::string> text = core::read_file(store.switchPath);
  // A missing, empty or blank file is an ordinary first start: the store is emptied and no bytes
  // are kept aside.
  const bool hasBytes = text && !core::text::trim(*text).empty();
  std::optional<PersistedAccountSwitchFile> file = hasBytes ? load(*text) : std::nullopt;

  std::lock_guard lock(store.mu);
  AccountSwitchState& state = store.state;
  state.hostAccount.reset();
  ++state.hostGeneration;
  state.logoutRunning = false;
  state.trackedTabs.clear();
  state.tabEmails.clear();
  if (!file) {
    state.record.reset();
    state.recoveries.clear();
    if (hasBytes) store.unreadFile = std::move(*text);
    return;
  }

  state.recoveries = std::move(file->recoveries);
  bool changed = false;
  if (file->record) {
    AccountSwitchRecord& record = *file->record;
    if (record.vaultSwitchInFlight) {
      record.vaultSwitchInFlight = false;
      changed = true;
    }
    // Version 1 queues are rebuilt from the record, because the pause reason has to be derived
    // from its stage, detail and queuePaused. The summary mark on a completed record is tested
    // first, so it gives NewSession even if queuePaused is set.
    if (file->schemaVersion == 1) {
      changed = true;
      if (record.source) {
        record.source->sourceAccount.reset();
        QueueRecovery recovery{record.id, *record.source, record.targetAccount, std::nullopt};
        if (record.stage == AccountSwitchStage::Completed && record.detail.find(kHandoffSummaryMark) != std::string::npos) {
          recovery.pauseReason = PauseReason::NewSession;
        } else if (record.queuePaused) {
          recovery.pauseReason =
              record.stage == AccountSwitchStage::Canceled ? PauseReason::Canceled : PauseReason::Switching;
        }
        state.recoveries[record.source->tabId] = std::move(recovery);
      }
    }
    if (is_active(record.stage)) {
      // A record that was already paused keeps its earlier pausedFromStage. AwaitingLogin becomes
      // Paused from AwaitingLogin, and a second restart leaves that as it is instead of storing
      // Paused.
      if (record.stage != AccountSwitchStage::Paused) record.pausedFromStage = record.stage;
      record.stage = AccountSwitchStage::Paused;
      record.loginPtyGen.reset();
      record.resumePtyGen.reset();
      record.observedEmail.reset();
      record.observedSessionId.reset();
      record.observedState.reset();
      record.reusedExistingLogin = false;
      record.loginProbing = false;
      // An opened login terminal is taken as a logout that has happened, since the new process
      // cannot tell how far it got.
      if (record.loginTerminalOpened) record.logoutDone = true;
      if (record.mode == AccountSwitchMode::Handoff) record.queuePaused = true;
      record.detail = kRestartDetail;
      record.updatedAtMs = core::now_ms();
      changed = true;
    }
    state.record = std::move(record);
  } else {
    state.record.reset();
  }
  for (auto& [tab, recovery] : state.recoveries) {
    // Reasons already set are kept; a queue with no pending work and no reason stays free.
    if (!recovery.pauseReason && has_pending_work(recovery.source)) {
      recovery.pauseReason = PauseReason::Restart;
      changed = true;
    }
  }
  if (!changed) return;
  if (core::Status s = serialize_account_switch_file(store); !s) {
    core::log_line("%s%s", kRestoreFailed, s.error().c_str());
  }
}

}  // namespace quelt_lib::account_switch
