/*
 * Carries a switch from the changed login to its end, or back to another login. Each command
 * checks the record under the store's lock, changes it in place, persists it and emits the
 * snapshot after the lock is released. A resume that ends early leaves the record in
 * SessionInaccessible, and from there two ways lead on: returning to the source account, which
 * resets the login steps so that account_switch_prepare_login can run again, or completing the
 * record with a text summary for a new session.
 */
#include "account_switch/resume.hpp"

#include <algorithm>

#include "account_switch/login_prepare.hpp"
#include "account_switch/switch_begin.hpp"
#include "account_switch/switch_surroundings.hpp"
#include "agy/login/fill_in.hpp"
#include "core/clock.hpp"
#include "core/text.hpp"

namespace quelt_lib::account_switch {

namespace {

using agy_login::fill_in;
using S = AccountSwitchStage;

// Returns the first reason against a resume, so the order of the tests decides which text is shown
// when several apply.
std::optional<std::string> refuse_resume(const AccountSwitchRecord& r, const SwitchTerminals& terminals) {
  if (r.mode == AccountSwitchMode::LoginOnly) return kResumeLoginOnly;
  if (!r.source) return kResumeNoSource;
  if (r.loginProbing) return kResumeProbing;
  const std::vector<std::string>& running = terminals.affected;
  const bool sourceRuns = std::find(running.begin(), running.end(), r.source->tabId) != running.end();
  // With a reused login only the source tab must have ended; otherwise every affected terminal
  // must. If the source was tab A and tab B still runs, the first case passes and the second is
  // refused.
  if (r.reusedExistingLogin ? sourceRuns : !running.empty()) return kResumeSessionsRun;
  if (!is_active(r.stage) || r.targetAccount.empty()) return kResumeNoTarget;
  if (r.stage != S::AwaitingLogin && r.stage != S::Resuming && r.stage != S::Paused && r.stage != S::IdentityUnverified) {
    return kResumeWrongStage;
  }
  // A vault switch that ended as "switched" has already changed the login, so no login terminal is
  // asked for. An empty outcome compares as different and falls under the checks below.
  if (r.vaultOutcome != "switched") {
    // A pause without an opened login terminal passes only if it began in Resuming, a stage that
    // lies after the login.
    if (r.stage == S::Paused && !r.loginTerminalOpened && r.pausedFromStage != S::Resuming) return kResumeLoginFirst;
    // The opened flag alone is not enough: account_switch_prepare_login sets it for a new tab
    // while the generation is still empty.
    if (r.stage == S::AwaitingLogin && (!r.loginTerminalOpened || !r.loginPtyGen)) return kResumeLoginFirst;
  }
  return std::nullopt;
}

// The change on the locked store: the snapshot, or the refusal or write error.
core::Result<AccountSwitchSnapshot> start_resume(AccountSwitchStore& store, const SwitchTerminals& terminals) {
  AccountSwitchState& state = store.state;
  if (state.record && state.record->vaultSwitchInFlight) return core::fail(kVaultSwitching);
  if (!state.record) return core::fail(kNoSwitch);
  AccountSwitchRecord& r = *state.record;
  if (auto refused = refuse_resume(r, terminals)) return core::fail(*refused);
  // Set before the identity is compared, so the queue is held in both outcomes.
  r.queuePaused = true;
  r.updatedAtMs = core::now_ms();
  const std::optional<HostAccount>& host = state.hostAccount;
  // Only a live observation of a different account stops the resume. An unknown or unverified host
  // account lets it start and leaves the identity to the resume signals. The mismatch is still a
  // successful result with a snapshot, so the caller has to look at the stage.
  if (host && host->verifiedLive && !emails_match(host->email, r.targetAccount)) {
    r.stage = S::IdentityMismatch;
    r.observedEmail = host->email;
    r.detail = fill_in(kDetailResumeHostMismatch, {host->email, r.targetAccount});
  } else {
    r.stage = S::Resuming;
    r.resumeTabId = r.source->tabId;
    clear_resume_signals(r);
    r.detail = kDetailResumeStarted;
  }
  if (core::Status written = serialize_account_switch_file(store); !written) return core::fail(written.error());
  return account_switch_snapshot(store);
}

// The usual ending of a command on the locked store: persisted (a failed write keeps the change
// and answers with its text), then the snapshot.
core::Result<AccountSwitchSnapshot> persist_and_snapshot(AccountSwitchStore& store) {
  if (core::Status written = serialize_account_switch_file(store); !written) return core::fail(written.error());
  return account_switch_snapshot(store);
}

// The argument is complete before this runs, so a lock taken inside the lambda that produced it
// has been released by the time of the emit.
core::Result<AccountSwitchSnapshot> emitted(core::Result<AccountSwitchSnapshot> outcome) {
  if (outcome.ok()) emit_account_switch_state(*outcome);
  return outcome;
}

}  // namespace

core::Result<AccountSwitchSnapshot> account_switch_prepare_resume(AccountSwitchStore& store) {
  std::optional<core::Result<AccountSwitchSnapshot>> outcome;
  std::optional<LoginTerminal> loginTerminal;
  // Holding the table around the change keeps a new terminal from slipping in between the count
  // and the write. The login terminal is copied out because it is needed after the callback has
  // returned.
  switch_surroundings()->withTerminals([&](const SwitchTerminals& terminals) {
    std::lock_guard lock(store.mu);
    outcome = start_resume(store, terminals);
    loginTerminal = terminals.loginTerminal;
  });
  // The outcome is empty only if the callback did not run; that is answered like a missing switch.
  if (!outcome || !outcome->ok()) return outcome ? std::move(*outcome) : core::fail(kNoSwitch);
  // After a mismatch the login terminal stays open, since the user is told to change the account
  // there.
  if ((*outcome)->active && (*outcome)->active->stage == S::Resuming && loginTerminal) {
    switch_surroundings()->removeTerminal(loginTerminal->tabId);
  }
  emit_account_switch_state(**outcome);
  return std::move(*outcome);
}

core::Result<AccountSwitchSnapshot> account_switch_confirm_login_only(AccountSwitchStore& store) {
  return emitted([&]() -> core::Result<AccountSwitchSnapshot> {
    std::lock_guard lock(store.mu);
    AccountSwitchState& state = store.state;
    if (state.record && state.record->vaultSwitchInFlight) return core::fail(kVaultSwitching);
    if (!state.record) return core::fail(kNoSwitch);
    AccountSwitchRecord& r = *state.record;
    if (r.mode == AccountSwitchMode::Handoff) return core::fail(kConfirmHandoff);
    // Confirming a finished switch is not an error: it answers with the present state and writes
    // nothing.
    if (!is_active(r.stage)) return account_switch_snapshot(store);
    // The mismatch and unverified stages are accepted so that a confirmation that did not succeed
    // can be repeated.
    if ((r.stage != S::AwaitingLogin && r.stage != S::IdentityMismatch && r.stage != S::IdentityUnverified) ||
        !r.loginPtyGen) {
      return core::fail(kConfirmLoginFirst);
    }
    // The report must carry both the tab and the generation of the bound login terminal. With
    // generation 8 bound, a report from generation 7 in the same tab proves nothing.
    const std::optional<HostAccount>& host = state.hostAccount;
    // Only the login terminal's own report counts; a click proves nothing.
    const bool proven = host && host->tabId == r.loginTabId && host->ptyGen && host->ptyGen == r.loginPtyGen &&
                        host->verifiedLive && !host->email.empty();
    // Missing proof is a stored result and not a failure: the call succeeds with the record in
    // IdentityUnverified.
    if (!proven) {
      r.stage = S::IdentityUnverified;
      r.detail = kDetailConfirmUnproven;
    } else {
      r.observedEmail = host->email;
      // Without a target account any proven login completes the switch; with one the emails have
      // to match.
      if (r.targetAccount.empty() || emails_match(host->email, r.targetAccount)) {
        r.stage = S::Completed;
        r.detail = fill_in(kDetailConfirmDone, {host->email});
      } else {
        r.stage = S::IdentityMismatch;
        r.detail = fill_in(kDetailConfirmMismatch, {host->email, r.targetAccount});
      }
    }
    r.updatedAtMs = core::now_ms();
    return persist_and_snapshot(store);
  }());
}

core::Result<AccountSwitchSnapshot> account_switch_back_to_source(AccountSwitchStore& store,
                                                                  const std::optional<std::string>& sourceEmail) {
  const SwitchTerminals terminals = current_switch_terminals();
  return emitted([&]() -> core::Result<AccountSwitchSnapshot> {
    std::lock_guard lock(store.mu);
    AccountSwitchState& state = store.state;
    if (!state.record) return core::fail(kBackNoRecord);
    AccountSwitchRecord& r = *state.record;
    if (r.mode == AccountSwitchMode::LoginOnly || r.stage != S::SessionInaccessible) return core::fail(kBackWrongStage);
    std::string account;
    // A text of blanks counts as absent for both accounts. If neither remains, the call fails
    // before the record is changed.
    if (r.source && r.source->sourceAccount && !core::text::trim(*r.source->sourceAccount).empty()) {
      account = *r.source->sourceAccount;
    } else if (sourceEmail && !core::text::trim(*sourceEmail).empty()) {
      account = std::string(core::text::trim(*sourceEmail));
    } else {
      return core::fail(kBackNoAccount);
    }
    // The record becomes a new attempt aimed at the source account. Emptying loginPtyGen and
    // logoutDone matters most: either one left set would keep logout_due false, and the next login
    // would start without logging out the current account.
    r.targetAccount = account;
    r.reusedExistingLogin = false;
    clear_resume_signals(r);
    r.loginTabId.reset();
    r.loginPtyGen.reset();
    r.loginExitCode.reset();
    r.queuePaused = true;
    r.loginTerminalOpened = false;
    r.logoutDone = false;
    r.loginProbing = false;
    // With terminals still running the record waits in AwaitingExits, and react_to_exit moves it
    // to AwaitingLogin when the last one ends.
    if (terminals.affected.empty()) {
      r.stage = S::AwaitingLogin;
      r.detail = kDetailBackLogin;
    } else {
      r.stage = S::AwaitingExits;
      r.detail = kDetailBackExits;
    }
    r.updatedAtMs = core::now_ms();
    if (r.source) {
      // The parked recovery has its own target account, which has to follow the record's.
      if (auto parked = state.recoveries.find(r.source->tabId); parked != state.recoveries.end()) {
        parked->second.targetAccount = account;
      }
    }
    return persist_and_snapshot(store);
  }());
}

// Collects the entries and joins them with single line breaks; an entry that starts with a line
// break therefore gets a blank line before it. Missing or blank parts such as the branch or the
// in-flight text are left out.
std::string handoff_summary(const AccountSwitchSource& s) {
  std::vector<std::string> lines;
  lines.push_back("接续原会话任务：" + s.title);
  lines.push_back("原会话 ID：" + s.sessionId);
  // The worktree path takes precedence, as the session worked there if it had one.
  lines.push_back("工作目录：" + (s.worktreePath ? *s.worktreePath : s.projectPath));
  if (s.worktreeBranch && !s.worktreeBranch->empty()) lines.push_back("Git Worktree 分支：" + *s.worktreeBranch);
  if (s.inFlightText && !core::text::trim(*s.inFlightText).empty()) {
    lines.push_back("\n切换前在途未确认消息（请核对是否需要重发）：\n" + *s.inFlightText);
  }
  for (const std::string& item : s.inFlightItems) lines.push_back("\n在途未确认消息（不会自动重发）：\n" + item);
  if (!s.queuedItems.empty()) {
    std::string rows;
    // Numbers start at 1 in queue order: two messages become rows "1. " and "2. " under a heading
    // that counts 2.
    for (size_t i = 0; i < s.queuedItems.size(); ++i) {
      if (i > 0) rows += "\n";
      rows += std::to_string(i + 1) + ". " + s.queuedItems[i].text;
    }
    lines.push_back("\n原待发队列（共 " + std::to_string(s.queuedItems.size()) + " 条）：\n" + rows);
  }
  lines.push_back("\n请结合当前工作区代码与上述上下文继续推进。");
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\n";
    out += lines[i];
  }
  return out;
}

core::Result<HandoffReply> account_switch_handoff_new_session(AccountSwitchStore& store) {
  HandoffReply reply;
  {
    std::lock_guard lock(store.mu);
    AccountSwitchState& state = store.state;
    if (!state.record) return core::fail(kHandoffNoRecord);
    AccountSwitchRecord& r = *state.record;
    if (r.stage != S::SessionInaccessible) return core::fail(kHandoffWrongStage);
    if (!r.source) return core::fail(kHandoffNoSource);
    reply.summary = handoff_summary(*r.source);
    // Copied before the first change, so that a failed write can restore the whole record. The
    // recovery lives outside the record, so its pause reason is saved separately.
    const AccountSwitchRecord kept = r;
    r.stage = S::Completed;
    r.queuePaused = false;
    r.detail = kDetailHandoffDone;
    r.updatedAtMs = core::now_ms();
    auto parked = state.recoveries.find(r.source->tabId);
    std::optional<PauseReason> keptReason;
    // The parked queue gets NewSession as its reason, replacing an earlier one, because its
    // messages now travel in the summary. A source tab without a recovery is fine.
    if (parked != state.recoveries.end()) {
      keptReason = parked->second.pauseReason;
      parked->second.pauseReason = PauseReason::NewSession;
    }
    if (core::Status written = serialize_account_switch_file(store); !written) {
      // Restored while the lock is still held, so no other holder of the lock sees a completed
      // record that was not saved. The stage is SessionInaccessible again, and the hand-off can be
      // repeated.
      r = kept;
      if (parked != state.recoveries.end()) parked->second.pauseReason = keptReason;
      return core::fail(written.error());
    }
    reply.snapshot = account_switch_snapshot(store);
  }
  emit_account_switch_state(reply.snapshot);
  return reply;
}

}  // namespace quelt_lib::account_switch
