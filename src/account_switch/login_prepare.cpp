/*
 * Brings a switch to the point where its login terminal can run, and refreshes what is known about
 * the machine's login. Both jobs read and mark the state under the store's lock, run the slow
 * outside call with no lock held, then lock again to store the result. Preparing goes through a
 * refusal check, a logout when one is due, and the binding of a tab. Since the state may move
 * while the lock is free, the logout result is matched by record id and the login status by host
 * generation. Snapshots are taken under the lock and emitted after it is released.
 */
#include "account_switch/login_prepare.hpp"

#include "account_switch/switch_begin.hpp"
#include "account_switch/switch_surroundings.hpp"
#include "agy/login/fill_in.hpp"
#include "core/clock.hpp"

namespace quelt_lib::account_switch {

namespace {

using agy_login::fill_in;
using S = AccountSwitchStage;

// Phase 1 on the locked store: the refusal, or whether the logout is due.
std::optional<std::string> refuse_to_prepare(const AccountSwitchState& state) {
  // The logout flag lives in the state and not in the record, so a logout can still be running
  // when the record is gone; that answer then comes before "no switch".
  if (!state.record) return state.logoutRunning ? kLogoutRunning : kNoSwitch;
  const AccountSwitchRecord& r = *state.record;
  if (r.vaultSwitchInFlight) return kVaultSwitching;
  if (state.logoutRunning) return kLogoutRunning;
  if (!is_active(r.stage)) return kSwitchFinished;
  if (r.loginProbing) return kLoginProbing;
  return std::nullopt;
}

// Nothing may depend on the login any more: no affected terminal, no open login terminal and no
// generation bound to the record. After a successful logout logoutDone skips this step on later
// calls, until account_switch_back_to_source clears it; a failed logout leaves it false, so the
// next call tries again.
bool logout_due(const AccountSwitchRecord& r, const SwitchTerminals& terminals) {
  return terminals.affected.empty() && !terminals.loginTerminal &&
         (r.stage == S::AwaitingExits || r.stage == S::AwaitingLogin || r.stage == S::Paused) && !r.loginPtyGen &&
         !r.logoutDone;
}

// Phase 2: the logout, without any lock. Nothing, or the failure text.
std::optional<std::string> log_out(AccountSwitchStore& store, const std::string& recordId) {
  std::optional<std::string> failure;
  try {
    // A failure can come back as text or as an exception. Both paths clear logoutRunning,
    // otherwise later calls would go on being refused with kLogoutRunning.
    failure = switch_surroundings()->logout();
  } catch (...) {
    std::lock_guard lock(store.mu);
    store.state.logoutRunning = false;
    throw;
  }
  std::optional<AccountSwitchSnapshot> snapshot;
  {
    std::lock_guard lock(store.mu);
    AccountSwitchState& state = store.state;
    // Cleared before the record is compared, so the flag is released even when another record took
    // its place during the logout. The rest applies only to the record the logout was started for.
    state.logoutRunning = false;
    if (state.record && state.record->id == recordId) {
      AccountSwitchRecord& r = *state.record;
      // Set after a failure too, because a failed logout does not prove that the login is
      // untouched.
      r.loginMayHaveChanged = true;
      r.vaultError.reset();
      r.vaultOutcome.reset();
      if (!failure) {
        r.logoutDone = true;
        r.detail = kDetailLoggedOut;
      } else {
        r.detail = fill_in(kLogoutFailed, {*failure});
      }
      r.updatedAtMs = core::now_ms();
      (void)serialize_account_switch_file(store);  // the next write carries it
      snapshot = account_switch_snapshot(store);
    }
  }
  if (snapshot) emit_account_switch_state(*snapshot);
  // The caller stops at this text and binds no terminal. The stage was left alone, so the same
  // call can be repeated.
  if (failure) return fill_in(kLogoutFailed, {*failure});
  return std::nullopt;
}

}  // namespace

core::Result<PrepareLoginReply> account_switch_prepare_login(AccountSwitchStore& store,
                                                             const std::string& candidateTabId) {
  {
    const SwitchTerminals terminals = current_switch_terminals();
    std::string recordId;
    {
      std::lock_guard lock(store.mu);
      if (auto refused = refuse_to_prepare(store.state)) return core::fail(*refused);
      if (logout_due(*store.state.record, terminals)) {
        recordId = store.state.record->id;
        // Set under the same lock as the checks, so two calls cannot both find the logout due; the
        // second one meets the flag in refuse_to_prepare.
        store.state.logoutRunning = true;
      }
    }
    if (!recordId.empty()) {
      if (auto failed = log_out(store, recordId)) return core::fail(*failed);
    }
  }

  // Phase 3: the terminals taken afresh, then the login terminal bound.
  const SwitchTerminals terminals = current_switch_terminals();
  PrepareLoginReply reply;
  {
    std::lock_guard lock(store.mu);
    AccountSwitchState& state = store.state;
    const uint64_t now = core::now_ms();
    // The lock was free since the first check, so the record may have ended, vanished or come
    // under a vault switch. The conditions are therefore tested again.
    if (state.record && state.record->vaultSwitchInFlight) return core::fail(kVaultSwitching);
    if (!terminals.affected.empty()) {
      // Terminals still running send an active switch back to waiting, and this change stays
      // although the call fails. Clearing reusedExistingLogin makes react_to_exit wait for all of
      // them and not just for the source session.
      if (state.record && is_active(state.record->stage)) {
        AccountSwitchRecord& r = *state.record;
        r.stage = S::AwaitingExits;
        r.reusedExistingLogin = false;
        r.detail = fill_in(kDetailSessionsStillRun, {std::to_string(terminals.affected.size())});
        r.updatedAtMs = now;
        (void)serialize_account_switch_file(store);
      }
      return core::fail(kSessionsStillRun);
    }
    if (!state.record) return core::fail(kNoSwitch);
    AccountSwitchRecord& r = *state.record;
    if (!is_active(r.stage)) return core::fail(kSwitchFinished);
    if (r.loginProbing) return core::fail(kLoginProbing);

    r.vaultError.reset();
    r.vaultOutcome.reset();
    // A switch already waiting for the login or resuming keeps its stage and resume signals.
    // Another active stage, such as Paused, starts over at the login.
    if (r.stage != S::AwaitingLogin && r.stage != S::Resuming) {
      r.stage = S::AwaitingLogin;
      r.reusedExistingLogin = false;
      clear_resume_signals(r);
      if (r.mode == AccountSwitchMode::Handoff) r.queuePaused = true;
    }
    // An open login terminal wins over the candidate: with one in tab 3 and candidate tab 7, the
    // reply names tab 3. A new tab has no generation yet, so the field is emptied and no exit can
    // match it in react_to_exit.
    if (terminals.loginTerminal) {
      r.loginTabId = terminals.loginTerminal->tabId;
      r.loginPtyGen = terminals.loginTerminal->ptyGen;
      r.detail = kDetailFocusingLogin;
      reply.tabId = terminals.loginTerminal->tabId;
    } else {
      r.loginTabId = candidateTabId;
      r.loginPtyGen.reset();
      r.detail = kDetailOpeningLogin;
      reply.tabId = candidateTabId;
    }
    r.loginExitCode.reset();
    r.loginTerminalOpened = true;
    r.updatedAtMs = now;
    // The login about to happen makes what was observed stale.
    state.hostAccount.reset();
    // A status check that is still running drops its answer: it noted generation 4, say, and now
    // finds 5.
    state.hostGeneration += 1;
    if (core::Status written = serialize_account_switch_file(store); !written) return core::fail(written.error());
    reply.snapshot = account_switch_snapshot(store);
  }
  emit_account_switch_state(reply.snapshot);
  return reply;
}

RefreshLoginReply account_switch_refresh_login_status(AccountSwitchStore& store) {
  // Takes the lock itself, so it is called with store.mu free.
  auto busy = [&](std::string error) {
    std::lock_guard lock(store.mu);
    return RefreshLoginReply{account_switch_snapshot(store), std::move(error)};
  };
  {
    std::lock_guard lock(store.mu);
    if (store.state.record && store.state.record->vaultSwitchInFlight) {
      return {account_switch_snapshot(store), std::string(kVaultSwitching) + "。"};
    }
  }
  // The exchange tests and sets in one step, so only one of two simultaneous callers goes on. The
  // guard is created after that, so a refused caller does not clear the flag of the running check.
  if (store.statusCheckRunning.exchange(true)) return busy(kRefreshRunning);
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag = false; }
  } release{store.statusCheckRunning};

  uint64_t generation;
  {
    std::lock_guard lock(store.mu);
    generation = store.state.hostGeneration;
  }
  const core::Result<std::string> status = switch_surroundings()->loginStatus();
  RefreshLoginReply reply;
  {
    std::lock_guard lock(store.mu);
    AccountSwitchState& state = store.state;
    const uint64_t now = core::now_ms();
    // On a changed generation the answer is dropped, but the snapshot and an error text still go
    // out.
    if (state.hostGeneration == generation) {
      if (!status.ok()) {
        // A failed check withdraws only an account that came from such a check; one reported by
        // the statusline stays.
        if (state.hostAccount && state.hostAccount->source == "cli_status") {
          state.hostAccount.reset();
          state.hostGeneration += 1;
        }
      } else {
        // The statusline account is kept when the email agrees, because its replacement would
        // carry no tab or generation, and account_switch_confirm_login_only needs both as proof.
        const bool keep = state.hostAccount && state.hostAccount->verifiedLive &&
                          state.hostAccount->source == "statusline" &&
                          emails_match(state.hostAccount->email, *status);
        if (!keep) {
          state.hostAccount = HostAccount{*status, true, std::nullopt, std::nullopt, now, "cli_status"};
          state.hostGeneration += 1;
        }
      }
    }
    reply.snapshot = account_switch_snapshot(store);
  }
  emit_account_switch_state(reply.snapshot);
  if (!status.ok()) reply.error = status.error();
  return reply;
}

}  // namespace quelt_lib::account_switch
