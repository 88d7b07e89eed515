/*
 * Turns a request into a switch record and picks its first stage. account_switch_begin holds the
 * terminal table and then the store's lock, so the affected tabs cannot change while
 * create_account_switch_record decides. The choice rests on the mode, on whether the observed
 * login can be reused, and on which terminals still run. The record and, for a hand-off, the
 * parked queue change in memory first and are then written to disk; a failed write undoes the
 * memory change.
 */
#include "account_switch/switch_begin.hpp"

#include <algorithm>

#include "account_switch/switch_file.hpp"
#include "account_switch/switch_surroundings.hpp"
#include "agy/login/fill_in.hpp"
#include "core/clock.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"

namespace quelt_lib::account_switch {

namespace json = core::json;
using agy_login::fill_in;

namespace {

// Whether the login last observed is the target and may be trusted without a new login.
bool reuses_login(const AccountSwitchState& state, const AccountSwitchBeginReq& req, const std::string& target,
                  uint64_t nowMs) {
  if (req.forceRelogin || target.empty() || !state.hostAccount) return false;
  const HostAccount& host = *state.hostAccount;
  if (!host.verifiedLive) return false;
  if (host.source == "cli_status") {
    // An observation time ahead of nowMs counts as age 0, because the unsigned subtraction would
    // otherwise wrap to a huge age. With the limit of 60000, an age of exactly 60000 is still
    // trusted and 60001 is not. Logins from other sources have no age limit here.
    const uint64_t age = nowMs > host.observedAtMs ? nowMs - host.observedAtMs : 0;
    if (age > kCliStatusTrustMs) return false;
  }
  return emails_match(host.email, target);
}

}  // namespace

AccountSwitchBeginReq read_begin_req(const json::Value& v) {
  AccountSwitchBeginReq req;
  json::RecordReader r(v, "struct AccountSwitchBeginReq");
  // Null stands for "not given" in the three optional keys, while a null mode goes to the mode
  // reader like any other value.
  r.each({"mode", "targetAccount", "forceRelogin", "source"}, [&](std::string_view key, const json::Value& value) {
    if (key == "mode") req.mode = read_account_switch_mode(value);
    else if (key == "targetAccount") req.targetAccount = value.is_null() ? std::string() : json::read_string(value);
    else if (key == "forceRelogin") req.forceRelogin = value.is_null() ? false : json::read_bool(value);
    else if (!value.is_null()) req.source = read_account_switch_source(value);
  });
  r.require({"mode"});
  return req;
}

core::Result<AccountSwitchSnapshot> create_account_switch_record(AccountSwitchStore& store,
                                                                 const AccountSwitchBeginReq& req,
                                                                 const std::vector<std::string>& affected,
                                                                 uint64_t nowMs) {
  AccountSwitchState& state = store.state;
  if (state.record && is_active(state.record->stage)) return account_switch_snapshot(store);

  const std::string target(core::text::trim(req.targetAccount));
  const bool handoff = req.mode == AccountSwitchMode::Handoff;
  std::optional<AccountSwitchSource> source;
  if (handoff) {
    if (target.empty()) return core::fail(kHandoffNeedsTarget);
    if (!req.source) return core::fail(kHandoffNeedsSource);
    if (core::text::trim(req.source->sessionId).empty()) return core::fail(kHandoffNeedsSession);
    source = req.source;
    // The account named in the request is dropped and looked up here: first the e-mail seen on
    // that tab, then the account kept in a queue already parked for it. With neither, it stays
    // empty.
    source->sourceAccount.reset();
    if (auto seen = state.tabEmails.find(source->tabId); seen != state.tabEmails.end()) {
      source->sourceAccount = seen->second;
    } else if (auto parked = state.recoveries.find(source->tabId); parked != state.recoveries.end()) {
      source->sourceAccount = parked->second.source.sourceAccount;
    }
  }

  const bool reused = reuses_login(state, req, target, nowMs);
  const std::string n = std::to_string(affected.size());
  const std::string hostEmail = state.hostAccount ? state.hostAccount->email : std::string();

  AccountSwitchRecord record;
  record.id = core::uuid_v4();
  record.mode = req.mode;
  record.targetAccount = target;
  record.forceRelogin = req.forceRelogin;
  record.reusedExistingLogin = reused;
  record.queuePaused = handoff;
  record.createdAtMs = record.updatedAtMs = nowMs;
  if (!handoff) {
    if (reused) {
      record.stage = AccountSwitchStage::Completed;
      record.detail = fill_in(kBeginLoginReused, {hostEmail});
      record.observedEmail = hostEmail;
    } else if (!affected.empty()) {
      record.stage = AccountSwitchStage::AwaitingExits;
      record.detail = fill_in(kBeginLoginWaitExits, {n});
    } else {
      record.stage = AccountSwitchStage::AwaitingLogin;
      record.detail = kBeginLoginNoSessions;
    }
  } else {
    // When the login is reused, only the source session has to exit, since no other terminal loses
    // its login. With affected tabs a and b and source c, a reused login goes straight to
    // Resuming; with source a it waits for exits.
    const bool sourceRuns = std::find(affected.begin(), affected.end(), source->tabId) != affected.end();
    if (reused && sourceRuns) {
      record.stage = AccountSwitchStage::AwaitingExits;
      record.detail = fill_in(kBeginHandoffReuseExit, {hostEmail});
    } else if (reused) {
      record.stage = AccountSwitchStage::Resuming;
      record.detail = fill_in(kBeginHandoffReuseResume, {hostEmail});
      record.resumeTabId = source->tabId;
    } else if (!affected.empty()) {
      record.stage = AccountSwitchStage::AwaitingExits;
      record.detail = fill_in(kBeginHandoffWaitExits, {n});
    } else {
      record.stage = AccountSwitchStage::AwaitingLogin;
      record.detail = kBeginHandoffNoSessions;
    }
    record.source = source;
  }

  // A queue already parked for this tab is moved aside before the new one takes its key. Its
  // reason goes into the record so that a cancel can put it back, and the moved copy serves the
  // undo below. This has to come before the record is moved into the state, because the new
  // recovery takes its id from it.
  std::optional<QueueRecovery> replaced;
  if (handoff) {
    auto parked = state.recoveries.find(source->tabId);
    if (parked != state.recoveries.end()) {
      record.priorPauseReason = parked->second.pauseReason;
      replaced = std::move(parked->second);
      state.recoveries.erase(parked);
    }
    state.recoveries[source->tabId] = QueueRecovery{record.id, *source, target, PauseReason::Switching};
  }
  std::optional<AccountSwitchRecord> oldRecord = std::exchange(state.record, std::move(record));
  if (core::Status written = serialize_account_switch_file(store); !written) {
    state.record = std::move(oldRecord);
    if (handoff) {
      state.recoveries.erase(source->tabId);
      if (replaced) state.recoveries[source->tabId] = std::move(*replaced);
    }
    return core::fail(written.error());
  }
  return account_switch_snapshot(store);
}

core::Result<AccountSwitchSnapshot> account_switch_begin(AccountSwitchStore& store, const AccountSwitchBeginReq& req) {
  // Stays empty if the callback is never run, which is answered as an unavailable terminal table.
  std::optional<core::Result<AccountSwitchSnapshot>> outcome;
  switch_surroundings()->withTerminals([&](const SwitchTerminals& terminals) {
    std::lock_guard lock(store.mu);
    outcome = create_account_switch_record(store, req, terminals.affected, core::now_ms());
  });
  if (!outcome) return core::fail("终端表不可用");
  if (outcome->ok()) emit_account_switch_state(**outcome);
  return std::move(*outcome);
}

}  // namespace quelt_lib::account_switch
