/*
 * Judges who is logged in and moves the switch record's stage accordingly. One path asks agy once
 * after the login terminal has ended: it marks the record as probing, releases the lock while agy
 * runs, then applies the answer only if the same record still waits for it. The other path takes
 * reports from tracked terminals and is decided wholly under the lock. Both update the host
 * account, write the file and take a snapshot, but the first emits it while the second returns it
 * to the caller. A hand-off completes here only when the resume terminal's e-mail, session id and
 * idle state all agree.
 */
#include "account_switch/identity.hpp"

#include "account_switch/switch_begin.hpp"
#include "account_switch/switch_surroundings.hpp"
#include "agy/login/fill_in.hpp"
#include "core/clock.hpp"
#include "core/text.hpp"

namespace quelt_lib::account_switch {

namespace {

using agy_login::fill_in;
using S = AccountSwitchStage;

bool target_matches(const AccountSwitchRecord& r, std::string_view email) {
  return emails_match(email, r.targetAccount);
}

// The record still waits for the answer about this very login terminal.
bool awaits_check_of(const AccountSwitchRecord& r, const std::string& tabId, uint64_t ptyGen) {
  // An empty optional never equals a value, so a login terminal with no recorded exit code fails
  // this test just as one that ended with an error does.
  return r.stage == S::AwaitingLogin && r.loginTabId == tabId && r.loginPtyGen == ptyGen && r.loginExitCode == 0u;
}

// Blank text counts as no report, so a field of spaces cannot overwrite something observed
// earlier.
std::optional<std::string> trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string t(core::text::trim(*text));
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace

// With an empty target any e-mail is accepted. A match completes a login-only switch, but a
// hand-off stays in its stage, because the login alone does not show that the old session can be
// resumed.
void apply_cli_identity(AccountSwitchRecord& r, const std::string& email) {
  r.observedEmail = email;
  const bool handoff = r.mode == AccountSwitchMode::Handoff;
  if (!r.targetAccount.empty() && !target_matches(r, email)) {
    r.stage = S::IdentityMismatch;
    // Only a hand-off has a parked queue to hold back.
    if (handoff) r.queuePaused = true;
    r.detail = fill_in(kDetailStatusMismatch, {email, r.targetAccount});
    return;
  }
  if (handoff) {
    r.detail = fill_in(kDetailStatusHandoffReady, {email});
  } else {
    r.stage = S::Completed;
    r.detail = fill_in(kDetailStatusLoginDone, {email});
  }
}

void verify_login_thread(AccountSwitchStore& store, const std::string& tabId, uint64_t ptyGen) {
  std::string recordId;
  AccountSwitchSnapshot snapshot;
  {
    std::lock_guard lock(store.mu);
    std::optional<AccountSwitchRecord>& record = store.state.record;
    // `loginProbing` doubles as a claim: a second thread for the same terminal finds it set and
    // leaves, so agy is asked once.
    if (!record || record->loginProbing || !awaits_check_of(*record, tabId, ptyGen)) return;
    record->loginProbing = true;
    record->detail = kDetailVerifying;
    record->updatedAtMs = core::now_ms();
    // Kept to recognise the record after the unlocked wait, when a different switch may have taken
    // its place.
    recordId = record->id;
    (void)serialize_account_switch_file(store);
    snapshot = account_switch_snapshot(store);
  }
  emit_account_switch_state(snapshot);

  // No lock is held here, so a slow answer does not block status lines, cancels or snapshots.
  const core::Result<std::string> status = switch_surroundings()->loginStatus();
  const uint64_t answeredAt = core::now_ms();
  {
    std::lock_guard lock(store.mu);
    AccountSwitchState& state = store.state;
    // Canceled or begun anew meanwhile: the answer belongs to a switch that is gone.
    if (!state.record || state.record->id != recordId || !state.record->loginProbing) return;
    AccountSwitchRecord& r = *state.record;
    // Cleared before the stage is looked at: if the record has moved on, the answer is dropped but
    // the record must not stay marked as probing.
    r.loginProbing = false;
    r.updatedAtMs = answeredAt;
    if (awaits_check_of(r, tabId, ptyGen)) {
      if (status.ok()) {
        apply_cli_identity(r, *status);
        state.hostAccount = HostAccount{*status, true, tabId, ptyGen, answeredAt, "cli_status"};
        state.hostGeneration += 1;
      } else {
        r.observedEmail.reset();
        // No answer is kept apart from a wrong account: the stage says unverified, and the
        // observed e-mail is emptied so that an older one is not taken for this check's result.
        r.stage = S::IdentityUnverified;
        if (r.mode == AccountSwitchMode::Handoff) r.queuePaused = true;
        r.detail = fill_in(kDetailStatusUnconfirmed, {status.error()});
        // Only an account that came from this same command is withdrawn. One reported by a status
        // line rests on other evidence and stays.
        if (state.hostAccount && state.hostAccount->source == "cli_status") {
          state.hostAccount.reset();
          state.hostGeneration += 1;
        }
      }
    }
    (void)serialize_account_switch_file(store);  // kept in memory when it fails
    snapshot = account_switch_snapshot(store);
  }
  emit_account_switch_state(snapshot);
}

std::optional<AccountSwitchSnapshot> verify_switch_identity_from_statusline(
    AccountSwitchStore& store, const std::string& tabId, uint64_t ptyGen, const std::optional<std::string>& sessionId,
    const std::optional<std::string>& stateWord, const std::optional<std::string>& email, bool fromStatusLine) {
  std::lock_guard lock(store.mu);
  AccountSwitchState& state = store.state;
  auto tracked = state.trackedTabs.find(tabId);
  // The generation ties a report to one process in the tab. With 5 tracked, a report carrying 4 is
  // dropped, and 0 is never accepted.
  if (ptyGen == 0 || tracked == state.trackedTabs.end() || tracked->second != ptyGen) return std::nullopt;
  const uint64_t now = core::now_ms();

  std::optional<std::string> seen;  // E
  bool hostChanged = false;
  // An e-mail in a hook post is ignored. Its session id and state word are still used further
  // down.
  if (fromStatusLine) seen = trimmed(email);
  if (seen) {
    state.tabEmails[tabId] = *seen;
    const std::optional<HostAccount>& host = state.hostAccount;
    // Must be worked out before the assignment below, because `host` refers to the very field that
    // is overwritten. A repeat of the same e-mail from the same terminal refreshes the time but
    // does not count as a change.
    hostChanged = !(host && host->verifiedLive && emails_match(host->email, *seen) && host->tabId == tabId &&
                    host->ptyGen == ptyGen);
    state.hostAccount = HostAccount{*seen, true, tabId.empty() ? std::nullopt : std::optional<std::string>(tabId),
                                    ptyGen, now, "statusline"};
    state.hostGeneration += 1;
  }
  auto unchanged = [&]() -> std::optional<AccountSwitchSnapshot> {
    // The file holds the record and the recoveries, not the host account, so a host change alone
    // gives a snapshot without a write.
    if (hostChanged) return account_switch_snapshot(store);
    return std::nullopt;
  };
  if (!state.record) return unchanged();

  AccountSwitchRecord& r = *state.record;
  bool changed = false;
  std::optional<AccountSwitchRecord> beforeCompletion;
  if (r.stage == S::AwaitingLogin && !tabId.empty()) {
    if (seen && r.loginTabId == tabId && r.loginPtyGen == ptyGen) {
      r.observedEmail = *seen;
      const bool matches = r.targetAccount.empty() || target_matches(r, *seen);
      // A status line completes only a login-only switch with a named target. Without a target, or
      // for a hand-off, it just updates the detail; a different account is noted as observed and
      // leaves stage and detail alone.
      if (r.mode == AccountSwitchMode::LoginOnly && !r.targetAccount.empty() && matches) {
        r.stage = S::Completed;
        r.detail = fill_in(kDetailLineLoginDone, {*seen});
      } else if (matches) {
        r.detail = fill_in(kDetailLineLoginSeen, {*seen});
      }
      r.updatedAtMs = now;
      changed = true;
    }
  } else if ((r.stage == S::Resuming || r.stage == S::IdentityUnverified) && !tabId.empty() && r.resumeTabId == tabId &&
             r.resumePtyGen && *r.resumePtyGen == ptyGen) {
    // Observations add up over several reports: a hook post may bring the session id and a later
    // status line the e-mail. A missing field keeps the earlier value.
    if (seen && r.observedEmail != seen) {
      r.observedEmail = seen;
      changed = true;
    }
    if (std::optional<std::string> id = trimmed(sessionId); id && r.observedSessionId != id) {
      r.observedSessionId = id;
      changed = true;
    }
    if (std::optional<std::string> word = trimmed(stateWord); word && r.observedState != word) {
      r.observedState = word;
      changed = true;
    }
    // With no source session id the mismatch test is skipped, but `sessionOk` below cannot hold
    // either, so such a switch never completes by itself.
    const std::string sourceSession = r.source ? r.source->sessionId : std::string();
    // Contradictions are tested before readiness, so a wrong session or account stops the switch
    // whatever the state word says. The session comes first when both are wrong.
    if (!sourceSession.empty() && r.observedSessionId && *r.observedSessionId != sourceSession) {
      r.stage = S::SessionInaccessible;
      r.queuePaused = true;
      r.detail = fill_in(kDetailResumeOtherSession, {*r.observedSessionId, sourceSession});
      r.updatedAtMs = now;
      changed = true;
    } else if (r.observedEmail && !r.targetAccount.empty() && !target_matches(r, *r.observedEmail)) {
      r.stage = S::IdentityMismatch;
      r.queuePaused = true;
      r.detail = fill_in(kDetailResumeMismatch, {*r.observedEmail, r.targetAccount});
      r.updatedAtMs = now;
      changed = true;
    } else if (r.observedState && r.observedState->size() == 4) {
      const bool emailOk = r.observedEmail && !r.observedEmail->empty() && !r.targetAccount.empty() &&
                           target_matches(r, *r.observedEmail);
      const bool sessionOk = !sourceSession.empty() && r.observedSessionId == sourceSession;
      // Both outcomes below need the word "idle", which has four letters, so the length test above
      // turns away nothing that could pass here.
      const bool ready = *r.observedState == "idle";
      if (emailOk && sessionOk && ready) {
        // Taken after the observations but before the stage changes, so undoing the completion
        // keeps what was learned and the next report can try again.
        beforeCompletion = r;
        r.stage = S::Completed;
        r.queuePaused = false;
        r.detail = fill_in(kDetailResumeVerified, {*r.observedEmail});
        r.updatedAtMs = now;
        // Without a pause reason the queue may send, so this is the step that releases the parked
        // prompts.
        if (auto parked = state.recoveries.find(tabId); parked != state.recoveries.end()) {
          parked->second.pauseReason.reset();
        }
        changed = true;
      } else if (!r.observedEmail && r.stage == S::Resuming && fromStatusLine && sessionOk && ready) {
        // Everything fits except that no e-mail was ever seen. Only a status line may conclude
        // this, as e-mails are taken from nowhere else. A later line with the right e-mail can
        // still complete the switch, since this branch also accepts the unverified stage.
        r.stage = S::IdentityUnverified;
        r.queuePaused = true;
        r.detail = kDetailResumeNoEmail;
        r.updatedAtMs = now;
        changed = true;
      }
    }
  }
  if (!changed) return unchanged();
  // Other changes stay in memory when the write fails; only a completion is taken back.
  if (core::Status written = serialize_account_switch_file(store); !written && beforeCompletion) {
    // The queue must not send on a completion that the file does not hold.
    state.record = std::move(beforeCompletion);
    if (auto parked = state.recoveries.find(tabId); parked != state.recoveries.end()) {
      parked->second.pauseReason = PauseReason::Switching;
    }
  }
  return account_switch_snapshot(store);
}

}  // namespace quelt_lib::account_switch
