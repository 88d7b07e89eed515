/*
 * Maps the switch file to and from JSON through one field table per record, so reading and writing
 * share the same key names. The tables nest: the file holds a record and a map of recoveries, both
 * of these hold a source, and a source holds queue items. Enumerations go through codecs that pair
 * a reader here with a name function. The functions at the end are thin doors to these tables, and
 * the request reader uses the source and mode doors as well.
 */
#include "account_switch/switch_records.hpp"

#include <initializer_list>
#include <utility>

#include "core/json_fields.hpp"

namespace quelt_lib::account_switch {

namespace {

namespace json = core::json;
using json::ordered_json;
using json::Presence;
using json::Value;

// Required is for keys without which a record makes no sense; a missing one fails the whole read.
// A field added later should not be Required, or files saved before it existed would no longer
// load.
constexpr Presence kRequired = Presence::Required;
constexpr Presence kOmitted = Presence::Omitted;

// An enumeration: a string that is exactly one of the names.
template <class E>
E read_enum(const Value& v, std::initializer_list<std::pair<std::string_view, E>> names, std::string_view what) {
  // The comparison is exact, so "Handoff" or "handoff " with a trailing space is refused although
  // "handoff" is accepted. The error helpers must throw, since no value is left to return after
  // the loop.
  if (!v.is_string()) json::invalid_type(v, what);
  for (const auto& [name, value] : names) {
    if (v.str() == name) return value;
  }
  json::invalid_value(v, what);
}

// These names have to agree with mode_name, which writes them; ModeCodec joins the two.
AccountSwitchMode read_mode(const Value& v) {
  return read_enum<AccountSwitchMode>(
      v, {{"login_only", AccountSwitchMode::LoginOnly}, {"handoff", AccountSwitchMode::Handoff}}, "AccountSwitchMode");
}

AccountSwitchStage read_stage(const Value& v) {
  using S = AccountSwitchStage;
  // A new stage needs its name both here and in stage_name. If it were written but not listed
  // here, the next start could not read the file, and the restore would begin with an empty store.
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
  // The same pairing holds with pause_reason_name. An empty reason has no name of its own; the
  // fields that may lack one wrap this codec in Nullable.
  return read_enum<R>(v,
                      {{"switching", R::Switching},
                       {"restart", R::Restart},
                       {"canceled", R::Canceled},
                       {"new_session", R::NewSession}},
                      "PauseReason");
}

using ModeCodec = json::Via<read_mode, mode_name>;
using StageCodec = json::Via<read_stage, stage_name>;
using ReasonCodec = json::Via<read_reason, pause_reason_name>;

// Stands before the source table, which names it as a template argument; the tables below follow
// the same order from the inside out.
const json::Record<SwitchQueueItem> kQueueItem{"struct SwitchQueueItem",
                                               {
                                                   json::field<&SwitchQueueItem::text>("text", kRequired),
                                                   json::field<&SwitchQueueItem::sendAt>("sendAt", kOmitted),
                                               }};

using S = AccountSwitchSource;
// Shared by the request, the record and the recoveries, so a change of shape here reaches all
// three. Required asks for the key, not for content: an empty sessionId passes this table, and
// create_account_switch_record refuses it for a hand-off.
const json::Record<S> kSource{
    "struct AccountSwitchSource",
    {
        json::field<&S::tabId>("tabId", kRequired),
        json::field<&S::projectPath>("projectPath", kRequired),
        json::field<&S::worktreePath>("worktreePath", kOmitted),
        json::field<&S::worktreeBranch>("worktreeBranch", kOmitted),
        json::field<&S::sessionId>("sessionId", kRequired),
        json::field<&S::title>("title", kRequired),
        json::field<&S::args>("args"),
        json::field<&S::addDirs>("addDirs"),
        json::field<&S::queuedItems, json::ListOf<json::RecordOf<kQueueItem>>>("queuedItems"),
        json::field<&S::inFlightText>("inFlightText", kOmitted),
        json::field<&S::inFlightItems>("inFlightItems", kOmitted),
        json::field<&S::sourceAccount>("sourceAccount", kOmitted),
    }};

using R = AccountSwitchRecord;
// Besides the identity, mode and stage, the target, detail and both times must be present. The
// run-time values such as the terminal generations are saved too, but a restart clears them from
// an active record because they belong to the process that wrote them.
const json::Record<R> kRecord{
    "struct AccountSwitchRecord",
    {
        json::field<&R::id>("id", kRequired),
        json::field<&R::mode, ModeCodec>("mode", kRequired),
        json::field<&R::stage, StageCodec>("stage", kRequired),
        json::field<&R::targetAccount>("targetAccount", kRequired),
        json::field<&R::forceRelogin>("forceRelogin"),
        json::field<&R::reusedExistingLogin>("reusedExistingLogin"),
        json::field<&R::source, json::Nullable<json::RecordOf<kSource>>>("source", kOmitted),
        json::field<&R::queuePaused>("queuePaused"),
        json::field<&R::loginTerminalOpened>("loginTerminalOpened"),
        json::field<&R::loginTabId>("loginTabId", kOmitted),
        json::field<&R::loginPtyGen>("loginPtyGen", kOmitted),
        json::field<&R::loginExitCode>("loginExitCode", kOmitted),
        json::field<&R::resumeTabId>("resumeTabId", kOmitted),
        json::field<&R::resumePtyGen>("resumePtyGen", kOmitted),
        json::field<&R::resumeExitCode>("resumeExitCode", kOmitted),
        json::field<&R::observedEmail>("observedEmail", kOmitted),
        json::field<&R::observedSessionId>("observedSessionId", kOmitted),
        json::field<&R::observedState>("observedState", kOmitted),
        json::field<&R::loginMayHaveChanged>("loginMayHaveChanged"),
        json::field<&R::pausedFromStage, json::Nullable<StageCodec>>("pausedFromStage", kOmitted),
        json::field<&R::priorPauseReason, json::Nullable<ReasonCodec>>("priorPauseReason", kOmitted),
        json::field<&R::logoutDone>("logoutDone"),
        json::field<&R::loginProbing>("loginProbing"),
        json::field<&R::vaultSwitchInFlight>("vaultSwitchInFlight"),
        json::field<&R::vaultError>("vaultError", kOmitted),
        json::field<&R::vaultOutcome>("vaultOutcome", kOmitted),
        json::field<&R::detail>("detail", kRequired),
        json::field<&R::createdAtMs>("createdAtMs", kRequired),
        json::field<&R::updatedAtMs>("updatedAtMs", kRequired),
    }};

// Carries its own source and target so that a parked queue can outlive the record that made it, as
// it does when the record is dismissed.
const json::Record<QueueRecovery> kRecovery{
    "struct QueueRecovery",
    {
        json::field<&QueueRecovery::id>("id", kRequired),
        json::field<&QueueRecovery::source, json::RecordOf<kSource>>("source", kRequired),
        json::field<&QueueRecovery::targetAccount>("targetAccount", kRequired),
        json::field<&QueueRecovery::pauseReason, json::Nullable<ReasonCodec>>("pauseReason"),
    }};

using F = PersistedAccountSwitchFile;
// The map key of a recovery is the tab id of its source, which is how begin and cancel find it.
const json::Record<F> kFile{
    "struct PersistedAccountSwitchFile",
    {
        json::field<&F::schemaVersion>("schemaVersion", kRequired),
        json::field<&F::record, json::Nullable<json::RecordOf<kRecord>>>("record"),
        json::field<&F::recoveries, json::MapOf<json::RecordOf<kRecovery>>>("recoveries"),
    }};

}  // namespace

// The four readers throw ReadError on a bad value. Callers that need a Result catch it themselves,
// as parse_account_switch_file does.
SwitchQueueItem read_switch_queue_item(const Value& v) { return kQueueItem.read(v); }
AccountSwitchSource read_account_switch_source(const Value& v) { return kSource.read(v); }
AccountSwitchMode read_account_switch_mode(const Value& v) { return read_mode(v); }
PersistedAccountSwitchFile read_switch_file(const Value& v) { return kFile.read(v); }

ordered_json source_to_json(const AccountSwitchSource& source) { return kSource.write(source); }
ordered_json recovery_to_json(const QueueRecovery& recovery) { return kRecovery.write(recovery); }
ordered_json record_to_json(const AccountSwitchRecord& record) { return kRecord.write(record); }

ordered_json switch_file_json(const AccountSwitchState& state) {
  // The version written is 2 whatever was loaded, so a version 1 file is converted by the first
  // write after its restore. The state's host account, tracked tabs and logout flag have no field
  // here and are not saved.
  return kFile.write(PersistedAccountSwitchFile{2, state.record, state.recoveries});
}

}  // namespace quelt_lib::account_switch
