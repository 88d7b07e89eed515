/*
 * Ends a switch by canceling an active one or dismissing one that is no longer active. Both change
 * the store under its lock, write the file, and emit the new snapshot after the lock is released.
 * Cancel also settles the pause reason of the source tab's parked queue, using
 * login_may_have_changed to tell an untouched login from a doubtful one.
 */
#include "account_switch/switch_end.hpp"

#include "account_switch/login_prepare.hpp"
#include "core/clock.hpp"

namespace quelt_lib::account_switch {

namespace {

using S = AccountSwitchStage;

core::Result<AccountSwitchSnapshot> cancel_locked(AccountSwitchStore& store) {
  AccountSwitchState& state = store.state;
  if (state.logoutRunning) return core::fail(kCancelDuringLogout);
  if (state.record && state.record->vaultSwitchInFlight) return core::fail(kVaultSwitching);
  if (!state.record) {
    if (core::Status written = serialize_account_switch_file(store); !written) return core::fail(written.error());
    return account_switch_snapshot(store);
  }
  AccountSwitchRecord& r = *state.record;
  if (!is_active(r.stage)) return account_switch_snapshot(store);

  const AccountSwitchRecord kept = r;
  // Has to be computed before the stage is set: Canceled is not an early stage, so asking
  // afterwards would give true for any record.
  const bool mayHaveChanged = login_may_have_changed(r);
  r.loginProbing = false;  // a verification still running drops its answer
  r.stage = S::Canceled;
  std::optional<PauseReason> reason;
  if (!mayHaveChanged) {
    r.loginMayHaveChanged = false;
    r.queuePaused = false;
    r.detail = kDetailCanceledUntouched;
  } else {
    r.loginMayHaveChanged = true;
    r.queuePaused = r.mode == AccountSwitchMode::Handoff;
    r.detail = kDetailCanceledMayHaveChanged;
    reason = PauseReason::Canceled;
  }
  // A reason the queue had before this switch wins over both outcomes. A queue parked for Restart
  // goes back to Restart even when the cancel left the login untouched and would otherwise clear
  // the reason.
  if (r.source && r.priorPauseReason) reason = r.priorPauseReason;
  r.updatedAtMs = core::now_ms();
  QueueRecovery* parked = nullptr;
  std::optional<PauseReason> keptReason;
  if (r.source) {
    if (auto found = state.recoveries.find(r.source->tabId); found != state.recoveries.end()) {
      parked = &found->second;
      keptReason = parked->pauseReason;
      parked->pauseReason = reason;
    }
  }
  if (core::Status written = serialize_account_switch_file(store); !written) {
    r = kept;
    if (parked) parked->pauseReason = keptReason;
    return core::fail(written.error());
  }
  return account_switch_snapshot(store);
}

}  // namespace

bool login_may_have_changed(const AccountSwitchRecord& r) {
  // In these three stages the flags decide; any other stage counts as a possible change by itself.
  // AwaitingLogin with no flag set gives false, while Paused gives true even with no flag set.
  const bool early = r.stage == S::AwaitingExits || r.stage == S::AwaitingLogin || r.stage == S::Resuming;
  return r.loginTerminalOpened || r.loginMayHaveChanged || r.logoutDone || r.resumePtyGen.has_value() || !early;
}

core::Result<AccountSwitchSnapshot> account_switch_cancel(AccountSwitchStore& store) {
  // The lambda limits the lock to the cancel itself, so the emit below runs without it.
  core::Result<AccountSwitchSnapshot> outcome = [&] {
    std::lock_guard lock(store.mu);
    return cancel_locked(store);
  }();
  if (outcome.ok()) emit_account_switch_state(*outcome);
  return outcome;
}

core::Result<AccountSwitchSnapshot> account_switch_dismiss(AccountSwitchStore& store) {
  AccountSwitchSnapshot snapshot;
  {
    std::lock_guard lock(store.mu);
    AccountSwitchState& state = store.state;
    if (state.record && is_active(state.record->stage)) return core::fail(kDismissUnfinished);
    state.record.reset();
    if (core::Status written = serialize_account_switch_file(store); !written) return core::fail(written.error());
    snapshot = account_switch_snapshot(store);
  }
  emit_account_switch_state(snapshot);
  return snapshot;
}

}  // namespace quelt_lib::account_switch
