/*
 * Turns the end of a terminal into progress of the account switch. The entry point lets
 * react_to_exit change the tracked tabs, the parked recovery and the active record under the
 * store's lock, and emits the returned snapshot once the lock is gone. After exit code 0 it also
 * hands the tab and generation to the installed verifier on a detached thread, even when the exit
 * changed nothing in the store.
 */
#include "account_switch/pty_exit.hpp"

#include <algorithm>
#include <memory>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/replaceable.hpp"
#include "core/thread.hpp"

namespace quelt_lib::account_switch {

namespace {

// Never destroyed: a terminal's waiter may still report an exit while the process ends.
core::Replaceable<LoginVerifier>& verifier_slot() {
  static auto* s = new core::Replaceable<LoginVerifier>;
  return *s;
}

// Replaces the first {} only; a text without one comes back unchanged.
std::string fill(std::string_view text, const std::string& value) {
  std::string out(text);
  if (size_t at = out.find("{}"); at != std::string::npos) out.replace(at, 2, value);
  return out;
}

void start_login_verification(const std::string& tabId, uint64_t ptyGen) {
  // The thread's lambda holds this shared pointer too, so the verifier stays alive if
  // set_login_verifier replaces it during a check.
  std::shared_ptr<const LoginVerifier> verifier = verifier_slot().get();
  if (!verifier || !*verifier) return;
  if (!core::spawn_named_detached("quelt-login-verify", [verifier, tabId, ptyGen] { (*verifier)(tabId, ptyGen); })) {
    core::log_line("账号切换登录核验线程无法启动");
  }
}

// The reaction on the locked store; a snapshot when there is something to report.
std::optional<AccountSwitchSnapshot> react_to_exit(AccountSwitchStore& store, const std::vector<std::string>& running,
                                                   const std::string& tabId, uint64_t ptyGen, uint32_t exitCode) {
  AccountSwitchState& state = store.state;
  auto tracked = state.trackedTabs.find(tabId);
  // Only the tracked incarnation counts: when the tab already runs generation 5, a late exit of
  // generation 4 is ignored. Erasing the entry makes a second report of the same exit end here as
  // well.
  if (tracked == state.trackedTabs.end() || tracked->second != ptyGen) return std::nullopt;
  state.trackedTabs.erase(tracked);

  std::optional<AccountSwitchSnapshot> snapshot;
  if (auto recovery = state.recoveries.find(tabId);
      recovery != state.recoveries.end() && !recovery->second.pauseReason && has_pending_work(recovery->second.source)) {
    // A queue that already has a pause reason keeps it, and one without pending work is not held.
    recovery->second.pauseReason = PauseReason::Restart;
    (void)serialize_account_switch_file(store);
    // Without an active switch the hold is the only change to report, so the snapshot is taken
    // here.
    if (!state.record || !is_active(state.record->stage)) snapshot = account_switch_snapshot(store);
  }
  if (!state.record || !is_active(state.record->stage)) return snapshot;

  AccountSwitchRecord& record = *state.record;
  bool changed = false;
  const uint64_t now = core::now_ms();
  // An empty loginPtyGen equals no generation, so a tab that is not bound yet matches no exit.
  // Even exit code 0 does not advance the stage: it shows that the process ended normally, not
  // which account is logged in.
  if (record.loginTabId == tabId && record.loginPtyGen == ptyGen) {
    record.loginExitCode = exitCode;
    if (record.stage == AccountSwitchStage::AwaitingLogin) {
      record.detail = exitCode == 0 ? std::string(kDetailLoginEnded) : fill(kDetailLoginFailed, std::to_string(exitCode));
    }
    record.updatedAtMs = now;
    changed = true;
  }
  switch (record.stage) {
    case AccountSwitchStage::AwaitingExits:
      if (!record.reusedExistingLogin) {
        // A fresh login affects all local sessions, so each must be gone first. With two left the
        // detail says 2 and the stage stays; with none the switch moves to AwaitingLogin.
        if (!running.empty()) {
          record.detail = fill(kDetailWaitingExits, std::to_string(running.size()));
        } else {
          record.stage = AccountSwitchStage::AwaitingLogin;
          record.detail = kDetailAllExited;
        }
        record.updatedAtMs = now;
        changed = true;
      } else {
        const std::string sourceTab = record.source ? record.source->tabId : std::string();
        // When the existing login is reused only the source session has to end; other tabs may
        // keep running. The resume generation is emptied because the terminal that will carry it
        // has not been bound.
        if (std::find(running.begin(), running.end(), sourceTab) == running.end()) {
          record.stage = AccountSwitchStage::Resuming;
          record.resumeTabId = sourceTab;
          record.resumePtyGen.reset();
          record.detail = kDetailReuseResume;
          record.updatedAtMs = now;
          changed = true;
        }
      }
      break;
    case AccountSwitchStage::Resuming:
    case AccountSwitchStage::IdentityUnverified:
      // Only the end of the resume terminal itself counts, and generation 0 is not accepted as
      // one. The queue is held, and SessionInaccessible is the stage that
      // account_switch_back_to_source and account_switch_handoff_new_session require.
      if (record.resumeTabId == tabId && ptyGen != 0 && record.resumePtyGen == ptyGen) {
        record.stage = AccountSwitchStage::SessionInaccessible;
        record.resumeExitCode = exitCode;
        record.queuePaused = true;
        record.detail = fill(kDetailResumeEnded, std::to_string(exitCode));
        record.updatedAtMs = now;
        changed = true;
      }
      break;
    default:
      break;
  }
  if (changed) {
    (void)serialize_account_switch_file(store);  // a failed write keeps the change in memory
    snapshot = account_switch_snapshot(store);
  }
  return snapshot;
}

}  // namespace

void set_login_verifier(LoginVerifier verifier) { verifier_slot().set(std::move(verifier)); }

void account_switch_on_pty_exit(const std::vector<std::string>& running, AccountSwitchStore& store,
                                const std::string& tabId, uint64_t ptyGen, uint32_t exitCode) {
  std::optional<AccountSwitchSnapshot> snapshot;
  {
    std::lock_guard lock(store.mu);
    snapshot = react_to_exit(store, running, tabId, ptyGen, exitCode);
  }
  if (snapshot) emit_account_switch_state(*snapshot);
  if (exitCode == 0) start_login_verification(tabId, ptyGen);
}

}  // namespace quelt_lib::account_switch
