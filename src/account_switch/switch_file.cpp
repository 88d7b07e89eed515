#include "account_switch/switch_file.hpp"

#include <initializer_list>

#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace quelt_lib::account_switch {

namespace {

namespace json = core::json;
using json::Value;

// An enumeration: a string that is exactly one of the names.
template <class E>
E read_enum(const Value& v, std::initializer_list<std::pair<std::string_view, E>> names, std::string_view what) {
  if (!v.is_string()) json::invalid_type(v, what);
  for (const auto& [name, value] : names) {
    if (v.str() == name) return value;
  }
  json::invalid_value(v, what);
}

AccountSwitchMode read_mode(const Value& v) {
  return read_enum<AccountSwitchMode>(
      v, {{"login_only", AccountSwitchMode::LoginOnly}, {"handoff", AccountSwitchMode::Handoff}}, "AccountSwitchMode");
}

AccountSwitchStage read_stage(const Value& v) {
  using S = AccountSwitchStage;
  return read_enum<S>(v,
                      {{"awaiting_exits", S::AwaitingExits},
                       {"awaiting_login", S::AwaitingLogin},
                       {"resuming", S::Resuming},
                       {"paused", S::Paused},
                       {"identity_mismatch", S::IdentityMismatch},
                       {"identity_unverified", S::IdentityUnverified},
                       {"session_inaccessible", S::SessionInaccessible},
                       {"completed", S::Completed},
                       {"canceled", S::Canceled}},
                      "AccountSwitchStage");
}

PauseReason read_reason(const Value& v) {
  using R = PauseReason;
  return read_enum<R>(v,
                      {{"switching", R::Switching},
                       {"restart", R::Restart},
                       {"canceled", R::Canceled},
                       {"new_session", R::NewSession}},
                      "PauseReason");
}

}  // namespace

SwitchQueueItem read_switch_queue_item(const Value& v) {
  SwitchQueueItem item;
  json::RecordReader r(v, "struct SwitchQueueItem");
  r.each({"text", "sendAt"}, [&](std::string_view key, const Value& value) {
    if (key == "text") item.text = json::read_string(value);
    else item.sendAt = json::read_nullable(value, json::read_u64);
  });
  r.require({"text"});
  return item;
}

namespace {

AccountSwitchSource read_source(const Value& v) {
  AccountSwitchSource s;
  json::RecordReader r(v, "struct AccountSwitchSource");
  r.each({"tabId", "projectPath", "worktreePath", "worktreeBranch", "sessionId", "title", "args", "addDirs",
          "queuedItems", "inFlightText", "inFlightItems", "sourceAccount"},
         [&](std::string_view key, const Value& value) {
           if (key == "tabId") s.tabId = json::read_string(value);
           else if (key == "projectPath") s.projectPath = json::read_string(value);
           else if (key == "worktreePath") s.worktreePath = json::read_nullable(value, json::read_string);
           else if (key == "worktreeBranch") s.worktreeBranch = json::read_nullable(value, json::read_string);
           else if (key == "sessionId") s.sessionId = json::read_string(value);
           else if (key == "title") s.title = json::read_string(value);
           else if (key == "args") s.args = json::read_string_list(value);
           else if (key == "addDirs") s.addDirs = json::read_string_list(value);
           else if (key == "queuedItems") {
             for (const Value& item : json::read_array(value)) s.queuedItems.push_back(read_switch_queue_item(item));
           } else if (key == "inFlightText") s.inFlightText = json::read_nullable(value, json::read_string);
           else if (key == "inFlightItems") s.inFlightItems = json::read_string_list(value);
           else s.sourceAccount = json::read_nullable(value, json::read_string);
         });
  r.require({"tabId", "projectPath", "sessionId", "title"});
  return s;
}

AccountSwitchRecord read_record(const Value& v) {
  AccountSwitchRecord rec;
  json::RecordReader r(v, "struct AccountSwitchRecord");
  r.each({"id", "mode", "stage", "targetAccount", "forceRelogin", "reusedExistingLogin", "source", "queuePaused",
          "loginTerminalOpened", "loginTabId", "loginPtyGen", "loginExitCode", "resumeTabId", "resumePtyGen",
          "resumeExitCode", "observedEmail", "observedSessionId", "observedState", "loginMayHaveChanged",
          "pausedFromStage", "priorPauseReason", "logoutDone", "loginProbing", "vaultSwitchInFlight", "vaultError",
          "vaultOutcome", "detail", "createdAtMs", "updatedAtMs"},
         [&](std::string_view key, const Value& value) {
           if (key == "id") rec.id = json::read_string(value);
           else if (key == "mode") rec.mode = read_mode(value);
           else if (key == "stage") rec.stage = read_stage(value);
           else if (key == "targetAccount") rec.targetAccount = json::read_string(value);
           else if (key == "forceRelogin") rec.forceRelogin = json::read_bool(value);
           else if (key == "reusedExistingLogin") rec.reusedExistingLogin = json::read_bool(value);
           else if (key == "source") rec.source = json::read_nullable(value, read_source);
           else if (key == "queuePaused") rec.queuePaused = json::read_bool(value);
           else if (key == "loginTerminalOpened") rec.loginTerminalOpened = json::read_bool(value);
           else if (key == "loginTabId") rec.loginTabId = json::read_nullable(value, json::read_string);
           else if (key == "loginPtyGen") rec.loginPtyGen = json::read_nullable(value, json::read_u64);
           else if (key == "loginExitCode") rec.loginExitCode = json::read_nullable(value, json::read_u32);
           else if (key == "resumeTabId") rec.resumeTabId = json::read_nullable(value, json::read_string);
           else if (key == "resumePtyGen") rec.resumePtyGen = json::read_nullable(value, json::read_u64);
           else if (key == "resumeExitCode") rec.resumeExitCode = json::read_nullable(value, json::read_u32);
           else if (key == "observedEmail") rec.observedEmail = json::read_nullable(value, json::read_string);
           else if (key == "observedSessionId") rec.observedSessionId = json::read_nullable(value, json::read_string);
           else if (key == "observedState") rec.observedState = json::read_nullable(value, json::read_string);
           else if (key == "loginMayHaveChanged") rec.loginMayHaveChanged = json::read_bool(value);
           else if (key == "pausedFromStage") rec.pausedFromStage = json::read_nullable(value, read_stage);
           else if (key == "priorPauseReason") rec.priorPauseReason = json::read_nullable(value, read_reason);
           else if (key == "logoutDone") rec.logoutDone = json::read_bool(value);
           else if (key == "loginProbing") rec.loginProbing = json::read_bool(value);
           else if (key == "vaultSwitchInFlight") rec.vaultSwitchInFlight = json::read_bool(value);
           else if (key == "vaultError") rec.vaultError = json::read_nullable(value, json::read_string);
           else if (key == "vaultOutcome") rec.vaultOutcome = json::read_nullable(value, json::read_string);
           else if (key == "detail") rec.detail = json::read_string(value);
           else if (key == "createdAtMs") rec.createdAtMs = json::read_u64(value);
           else rec.updatedAtMs = json::read_u64(value);
         });
  r.require({"id", "mode", "stage", "targetAccount", "detail", "createdAtMs", "updatedAtMs"});
  return rec;
}

QueueRecovery read_recovery(const Value& v) {
  QueueRecovery q;
  json::RecordReader r(v, "struct QueueRecovery");
  r.each({"id", "source", "targetAccount", "pauseReason"}, [&](std::string_view key, const Value& value) {
    if (key == "id") q.id = json::read_string(value);
    else if (key == "source") q.source = read_source(value);
    else if (key == "targetAccount") q.targetAccount = json::read_string(value);
    else q.pauseReason = json::read_nullable(value, read_reason);
  });
  r.require({"id", "source", "targetAccount"});
  return q;
}

PersistedAccountSwitchFile read_file_value(const Value& v) {
  PersistedAccountSwitchFile file;
  json::RecordReader r(v, "struct PersistedAccountSwitchFile");
  r.each({"schemaVersion", "record", "recoveries"}, [&](std::string_view key, const Value& value) {
    if (key == "schemaVersion") file.schemaVersion = json::read_u32(value);
    else if (key == "record") file.record = json::read_nullable(value, read_record);
    else {
      for (const json::Member& m : json::read_map(value)) file.recoveries[m.key] = read_recovery(m.value);
    }
  });
  r.require({"schemaVersion"});
  return file;
}

// What the file holds, or nothing to restore (unreadable, malformed, another version).
std::optional<PersistedAccountSwitchFile> load(const std::string& text) {
  core::Result<Value> parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  // The version first: a later version's record need not read as ours.
  if (!parsed->is_object()) return std::nullopt;
  const Value* version = parsed->find("schemaVersion");
  if (version == nullptr || !version->is_integer() || version->negative() ||
      (version->uint_value() != 1 && version->uint_value() != 2)) {
    return std::nullopt;
  }
  try {
    return read_file_value(*parsed);
  } catch (const json::ReadError&) {
    return std::nullopt;
  }
}

}  // namespace

core::Result<PersistedAccountSwitchFile> parse_account_switch_file(std::string_view text) {
  core::Result<Value> parsed = json::parse(text);
  QUELT_RETURN_IF_ERROR(parsed);
  try {
    return read_file_value(*parsed);
  } catch (const json::ReadError& e) {
    return core::fail(e.what());
  }
}

void restore_account_switch_state(AccountSwitchStore& store) {
  core::Result<std::string> text = core::read_file(store.switchPath);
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
      if (record.stage != AccountSwitchStage::Paused) record.pausedFromStage = record.stage;
      record.stage = AccountSwitchStage::Paused;
      record.loginPtyGen.reset();
      record.resumePtyGen.reset();
      record.observedEmail.reset();
      record.observedSessionId.reset();
      record.observedState.reset();
      record.reusedExistingLogin = false;
      record.loginProbing = false;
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

AccountSwitchSource read_account_switch_source(const Value& v) { return read_source(v); }

AccountSwitchMode read_account_switch_mode(const Value& v) { return read_mode(v); }

}  // namespace quelt_lib::account_switch
