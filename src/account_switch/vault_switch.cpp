/*
 * Puts a saved vault login in place of the current one and undoes the change when a step fails.
 * account_vault_switch checks the request under the terminal table and then `store.mu`, marks the
 * record in flight, and hands over to vault_switch_core, which runs a Swap without holding
 * `store.mu`. The Swap backs up the old credential, journals its phases, writes the native and
 * then the mirror item, and asks the login status for confirmation. Its SwapResult is then written
 * to the record under `store.mu`. The record's id ties these steps together, so a result does not
 * land on a record that has since replaced it.
 */
#include "account_switch/vault_switch.hpp"

#include "account_switch/identity.hpp"
#include "account_switch/login_prepare.hpp"
#include "account_switch/switch_begin.hpp"
#include "account_switch/switch_surroundings.hpp"
#include "account_switch/vault_commands.hpp"
#include "agy/credential/vault_index.hpp"
#include "agy/login/fill_in.hpp"
#include "core/clock.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"

namespace quelt_lib::account_switch {

namespace {

namespace json = core::json;
namespace ac = agy_credential;
using ac::VaultError;
using Kind = VaultSwitchErrorKind;
using S = AccountSwitchStage;

std::string message_of(VaultError error) { return std::string(ac::vault_error_message(error)); }

// Whole seconds, with the remainder dropped: 5999 ms gives 5.
uint64_t now_unix() { return core::now_ms() / 1000; }

// Before anything was written: Aborted with the code's message, or Unsupported.
VaultSwitchError untouched(VaultError error) {
  // The reason stays empty because vault_switch_error_text has a fixed sentence for Unsupported
  // and does not read it.
  if (error == VaultError::Unsupported) return {Kind::Unsupported, ""};
  return {Kind::Aborted, message_of(error)};
}

// An empty `error` means the switch was made. The other two fields carry meaning only then, as
// fail() leaves them blank.
struct SwapResult {
  std::optional<VaultSwitchError> error;
  std::string verifiedEmail;
  bool cleanupPending = false;
};

// One attempt at one switch, meant for a single run() call: the digests and flags gathered on the
// way are what roll_back decides by, and nothing resets them. The caller must have set
// `credentialBackend`, since the constructor dereferences it.
class Swap {
 public:
  Swap(AccountSwitchStore& store, std::string target) : store_(store), backend_(*store.credentialBackend), target_(std::move(target)) {}

  // Up to the native write a failure answers Aborted or Unsupported, because the login items have
  // not been written yet. From that write on, every failure goes through roll_back.
  SwapResult run() {
    core::Result<ac::VaultIndexFile> index = ac::load_vault_index(store_.vaultIndexPath);
    if (!index) return fail({Kind::Aborted, ac::kIndexUnreadable});
    const ac::VaultIndexEntry* entry = ac::find_vault_entry(*index, target_);
    if (entry == nullptr) return fail({Kind::Aborted, kVaultNoSuchEntry});
    email_ = entry->email;

    // Must come before the target is read: if the account being left is also the target, the read
    // below then gets the refreshed copy.
    refresh_outgoing_copy();

    ac::KeychainRead target = backend_.vault_read(email_);
    if (target.error) return fail(untouched(*target.error));
    if (!target.value) return fail({Kind::Aborted, kReasonNoSnapshot});
    t_ = *target.value;
    tDigest_ = core::sha256_hex(t_);

    ac::KeychainRead first = backend_.native_read();
    if (first.error) return fail(untouched(*first.error));
    f0_ = first.value;
    // The backup is written before the journal and before any login item, so the old credential
    // exists in a second place when the first overwrite happens. Without a current login there is
    // nothing to back up and `f0_` stays empty.
    if (f0_) {
      f0Digest_ = core::sha256_hex(*f0_);
      if (std::optional<VaultError> failed = backend_.backup_write(*f0_)) {
        (void)backend_.backup_delete();
        return fail(untouched(*failed));
      }
    }

    if (!journal(JournalPhase::Prepared)) {
      // The journal is removed only when no backup is left behind. If deleting the backup fails,
      // the journal stays beside it.
      if (!f0_ || !backend_.backup_delete()) ac::remove_switch_journal(store_.journalPath);
      return fail({Kind::Aborted, kReasonJournalFailed});
    }

    ac::KeychainRead again = backend_.native_read();
    if (again.error) {
      if (f0_ && !backend_.backup_delete()) ac::remove_switch_journal(store_.journalPath);
      return fail(untouched(*again.error));
    }
    // Something else may have changed the login while the backup and journal were being written.
    // Two absent items count as unchanged; an item that appeared, vanished or has another digest
    // stops the switch, so a newer credential is not overwritten. The digest comparison runs only
    // when both values exist.
    const bool unchanged = again.value.has_value() == f0_.has_value() &&
                           (!f0_ || core::sha256_hex(*again.value) == *f0Digest_);
    if (!unchanged) {
      if (!f0_ || !backend_.backup_delete()) ac::remove_switch_journal(store_.journalPath);
      return fail({Kind::Aborted, kReasonItemChanged});
    }

    // The first change to the live login. A write that reports failure may still have landed, so
    // this goes to roll_back, which looks at what the item really holds.
    if (std::optional<VaultError> failed = backend_.native_write(t_)) return roll_back(message_of(*failed));
    if (std::optional<std::string> wrong = read_back(backend_.native_read(), kReasonNativeReadBack)) {
      return roll_back(*wrong);
    }
    (void)journal(JournalPhase::NativeWritten);

    // Set before the write, not after it, so that a mirror write that fails halfway is still
    // restored by roll_back.
    mirrorTouched_ = true;
    if (std::optional<VaultError> failed = backend_.mirror_write(t_)) return roll_back(message_of(*failed));
    if (std::optional<std::string> wrong = read_back(backend_.mirror_read(), kReasonMirrorReadBack)) {
      return roll_back(*wrong);
    }
    (void)journal(JournalPhase::MirrorWritten);

    // Matching digests prove only that the bytes were stored. The status command shows which
    // account they log in, and another e-mail undoes the switch.
    core::Result<std::string> status = switch_surroundings()->loginStatus();
    if (!status) return roll_back(kReasonStatusFailed);
    const std::string seen(core::text::trim(*status));
    if (!ac::emails_match(seen, email_)) return roll_back(kReasonOtherEmail);

    SwapResult done;
    done.verifiedEmail = seen;
    // A true value from backup_delete is an error. The backup goes first and the journal after it,
    // so a leftover backup still has its journal. The switch itself stands either way, with only
    // the cleanup marked as pending.
    if (f0_ && backend_.backup_delete()) {
      done.cleanupPending = true;  // the journal stays for the next start
    } else {
      done.cleanupPending = !ac::remove_switch_journal(store_.journalPath);
    }
    return done;
  }

 private:
  static SwapResult fail(VaultSwitchError error) { return {std::move(error), "", false}; }

  // Records digests, not credentials. The Prepared phase must be on disk before run() goes on; the
  // results of the later phases are ignored, since the items have changed by then.
  bool journal(JournalPhase phase) {
    return write_intent_journal(store_.journalPath, {1, phase, f0Digest_, tDigest_, now_unix()});
  }

  // The read after a write: its error's message, or `mismatch` unless it holds the target.
  std::optional<std::string> read_back(const ac::KeychainRead& r, const char* mismatch) const {
    if (r.error) return message_of(*r.error);
    if (!r.value || core::sha256_hex(*r.value) != tDigest_) return std::string(mismatch);
    return std::nullopt;
  }

  // Best effort: the account being left gets its current credential saved when the vault's copy
  // differs. Every failure is passed over.
  void refresh_outgoing_copy() {
    core::Result<std::string> status = switch_surroundings()->loginStatus();
    if (!status) return;
    const std::string outgoing(core::text::trim(*status));
    core::Result<ac::VaultIndexFile> index = ac::load_vault_index(store_.vaultIndexPath);
    if (!index) return;
    const ac::VaultIndexEntry* entry = ac::find_vault_entry(*index, outgoing);
    // Only an account already in the vault is refreshed; this step does not add entries.
    if (outgoing.empty() || entry == nullptr) return;
    const std::string key = entry->email;
    ac::KeychainRead current = backend_.native_read();
    if (current.error || !current.value) return;
    ac::KeychainRead saved = backend_.vault_read(key);
    if (saved.error) return;
    if (saved.value && core::sha256_hex(*saved.value) == core::sha256_hex(*current.value)) return;
    if (backend_.vault_write(key, *current.value)) return;
    const uint64_t savedAt = core::now_ms();
    const std::string fingerprint = ac::credential_fingerprint(*current.value);
    (void)ac::change_vault_index(store_.vaultIndexPath, [&](ac::VaultIndexFile& now) {
      // The entry is looked up again in the index handed to this callback, because the earlier
      // pointer belongs to a separately loaded copy. If the entry has gone meanwhile, nothing is
      // changed.
      ac::VaultIndexEntry* e = ac::find_vault_entry(now, key);
      if (e == nullptr) return false;
      e->savedAtMs = savedAt;
      e->fingerprintShort = fingerprint;
      return true;
    });
  }

  // Restores the old credential only over what this swap wrote. If the native item holds the
  // target digest, it is written back and checked; if it already holds the old digest, as after a
  // write that never landed, it is left alone; any third value belongs to someone else and ends
  // the rollback.
  SwapResult roll_back(std::string reason) {
    if (!f0_) return fail({Kind::NoOriginal, ""});
    // These exits skip the cleanup at the end, so the backup and journal remain for repair by
    // hand.
    auto failed = [](std::string why) { return fail({Kind::RollbackFailed, std::move(why)}); };
    ac::KeychainRead now = backend_.native_read();
    if (now.error) return failed(kRollbackReadFailed);
    if (!now.value) return failed(kRollbackForeign);
    const std::string digest = core::sha256_hex(*now.value);
    if (digest == tDigest_) {
      if (std::optional<VaultError> e = backend_.native_write(*f0_)) return failed(message_of(*e));
      ac::KeychainRead back = backend_.native_read();
      if (back.error || !back.value || core::sha256_hex(*back.value) != *f0Digest_) return failed(kRollbackReadBack);
    } else if (digest != *f0Digest_) {
      return failed(kRollbackForeign);
    }
    // When the native write or its read-back failed, the mirror was never reached and needs no
    // restoring.
    if (mirrorTouched_) {
      std::optional<VaultError> e = backend_.mirror_write(*f0_);
      ac::KeychainRead back = e ? ac::KeychainRead{} : backend_.mirror_read();
      if (e || back.error || !back.value || core::sha256_hex(*back.value) != *f0Digest_) return failed(kRollbackMirror);
    }
    if (!backend_.backup_delete()) ac::remove_switch_journal(store_.journalPath);
    return fail({Kind::RolledBack, std::move(reason)});
  }

  AccountSwitchStore& store_;
  ac::CredentialBackend& backend_;
  std::string target_;
  std::string email_;  // as the entry writes it
  std::string t_;
  std::string tDigest_;
  // Empty when there was no native item at the first read. roll_back then has nothing to put back
  // and answers NoOriginal.
  std::optional<std::string> f0_;
  std::optional<std::string> f0Digest_;
  bool mirrorTouched_ = false;
};

// Under `store.mu`: the swap's result on the record it ran for.
void apply_swap_result(AccountSwitchStore& store, const std::string& recordId, const SwapResult& result) {
  AccountSwitchState& state = store.state;
  ++state.hostGeneration;
  if (!state.record || state.record->id != recordId) return;
  AccountSwitchRecord& r = *state.record;
  const uint64_t now = core::now_ms();
  r.vaultSwitchInFlight = false;
  r.updatedAtMs = now;
  if (!result.error) {
    r.loginMayHaveChanged = true;
    r.vaultError.reset();
    r.vaultOutcome = "switched";
    apply_cli_identity(r, result.verifiedEmail);
    if (result.cleanupPending) {
      // Trailing full stops are stripped before one is added, so a detail ending in "。" does not
      // get two in a row. The view points into `r.detail`, but its text is copied into a new
      // string before the assignment.
      std::string_view kept = r.detail;
      while (kept.ends_with("。")) kept.remove_suffix(std::string_view("。").size());
      r.detail = std::string(kept) + "。" + kSwitchCleanupPending;
    }
    state.hostAccount = HostAccount{result.verifiedEmail, true, std::nullopt, std::nullopt, now, "cli_status"};
    return;
  }
  const VaultSwitchError& e = *result.error;
  // The in-flight flag is already cleared above, and no error text or outcome is set for this
  // kind.
  if (e.kind == Kind::Unsupported) return;
  const std::string text = vault_switch_error_text(e);
  r.vaultError = text;
  switch (e.kind) {
    case Kind::Aborted:
      r.vaultOutcome = "rolled_back";
      break;
    case Kind::RolledBack:
      // The old credential is back in both cases. If the status command failed or named another
      // e-mail, though, the user is asked to log in; storage failures count as a plain rollback.
      r.vaultOutcome = e.reason == kReasonOtherEmail || e.reason == kReasonStatusFailed ? "needs_login" : "rolled_back";
      break;
    case Kind::NoOriginal:
    case Kind::RollbackFailed:
      r.vaultOutcome = e.kind == Kind::NoOriginal ? "needs_login" : "rollback_failed";
      r.loginMayHaveChanged = true;
      // It is no longer certain which account is logged in, so the remembered one is dropped.
      state.hostAccount.reset();
      break;
    case Kind::Unsupported:
      break;
  }
  r.detail = text + kSwitchStaysHint;
  // This warning makes account_vault_switch refuse further switches for as long as it is set.
  if (e.kind == Kind::RollbackFailed) store.set_recovery_warning(text);
}

bool vault_switchable(S stage) {
  return stage == S::AwaitingExits || stage == S::AwaitingLogin || stage == S::Paused ||
         stage == S::IdentityMismatch || stage == S::IdentityUnverified;
}

}  // namespace

std::string_view journal_phase_name(JournalPhase phase) {
  switch (phase) {
    case JournalPhase::Prepared: return "prepared";
    case JournalPhase::NativeWritten: return "native_written";
    case JournalPhase::MirrorWritten: return "mirror_written";
  }
  // Reached only by a value outside the enum.
  return "prepared";
}

std::string intent_journal_text(const IntentJournal& j) {
  json::ordered_json o;
  o["version"] = j.version;
  o["phase"] = journal_phase_name(j.phase);
  // Null when there was no credential before the switch, which sets that case apart from a known
  // digest.
  o["f0_sha256"] = json::or_null(j.f0Sha256);
  o["target_sha256"] = j.targetSha256;
  o["updated_at_unix"] = j.updatedAtUnix;
  return json::to_compact(o);
}

bool write_intent_journal(const std::filesystem::path& path, const IntentJournal& journal) {
  // atomic_write_temp returns an error or nothing, so the negation makes true mean written.
  return !ac::atomic_write_temp(path, intent_journal_text(journal));
}

std::string vault_switch_error_text(const VaultSwitchError& e) {
  switch (e.kind) {
    case Kind::Aborted: return "切换已中止，登录凭据未改动：" + e.reason;
    case Kind::RolledBack: return "切换失败，已恢复原登录：" + e.reason;
    case Kind::NoOriginal: return "原凭据不存在，需重新登录";
    case Kind::RollbackFailed: return "回滚未完成，需人工处理：" + e.reason + "；已保留备份与日志";
    case Kind::Unsupported: return kVaultUnsupported;
  }
  return kVaultUnsupported;
}

// Covers an exception thrown during the swap, which would otherwise leave the record in flight and
// block later switches. The outcome is unknown at that point, so the login is marked as possibly
// changed. A record that was replaced or already settled is left alone.
VaultSwitchGuard::~VaultSwitchGuard() {
  if (!armed_) return;
  try {
    std::lock_guard lock(store_.mu);
    std::optional<AccountSwitchRecord>& r = store_.state.record;
    if (!r || r->id != recordId_ || !r->vaultSwitchInFlight) return;
    r->vaultSwitchInFlight = false;
    r->loginMayHaveChanged = true;
    r->vaultOutcome = "needs_login";
    r->vaultError = kSwitchInterrupted;
    r->detail = std::string(kSwitchInterrupted) + kSwitchStaysHint;
    r->updatedAtMs = core::now_ms();
    store_.state.hostAccount.reset();
    (void)serialize_account_switch_file(store_);
  } catch (...) {
    // A guard that throws while the stack unwinds would end the process.
  }
}

core::Result<AccountSwitchSnapshot> vault_switch_core(AccountSwitchStore& store, const std::string& recordId,
                                                      const std::string& targetEmail) {
  // Declared outside the block that locks `store.mu`, so an exception there releases the lock
  // before the guard's destructor takes it again. It is disarmed only after the result has been
  // applied.
  VaultSwitchGuard guard(store, recordId);
  const SwapResult result = Swap(store, std::string(core::text::trim(targetEmail))).run();
  AccountSwitchSnapshot s;
  {
    std::lock_guard lock(store.mu);
    apply_swap_result(store, recordId, result);
    (void)serialize_account_switch_file(store);
    s = account_switch_snapshot(store);
  }
  guard.disarm();
  if (result.error) return core::fail(vault_switch_error_text(*result.error));
  return s;
}

core::Result<AccountSwitchSnapshot> account_vault_switch(AccountSwitchStore& store, const std::string& targetEmail,
                                                         const std::string& modeText) {
  if (!store.vault_supported()) return core::fail(kVaultUnsupported);
  VaultBusyHold hold;
  if (!hold.take(store)) return core::fail(kVaultBusy);

  // The callback cannot return an answer itself. It leaves a refusal or a finished snapshot in
  // `early`, or the id of a record ready for the swap in `recordId`.
  std::optional<core::Result<AccountSwitchSnapshot>> early;  // the checks' answer, when they end it
  std::string recordId;
  std::optional<AccountSwitchSnapshot> changed;  // emitted once the terminal table is released
  const std::string target(core::text::trim(targetEmail));
  switch_surroundings()->withTerminals([&](const SwitchTerminals& terminals) {
    auto refuse = [&](std::string text) { early = core::Result<AccountSwitchSnapshot>(core::fail(std::move(text))); };
    const std::string mode(core::text::trim(modeText));
    if (mode != "login_only" && mode != "handoff") return refuse(kSwitchBadMode);
    if (target.empty()) return refuse(kSwitchNoTarget);
    if (std::optional<std::string> w = store.recovery_warning()) return refuse(kSwitchWarningPending + *w);
    core::Result<ac::VaultIndexFile> index = ac::load_vault_index(store.vaultIndexPath);
    if (!index) return refuse(index.error());
    const ac::VaultIndexEntry* entry = ac::find_vault_entry(*index, target);
    if (entry == nullptr) return refuse(kSwitchNotSaved);
    const std::string email = entry->email;
    const AccountSwitchMode wanted = mode == "handoff" ? AccountSwitchMode::Handoff : AccountSwitchMode::LoginOnly;

    {
      std::lock_guard lock(store.mu);
      AccountSwitchState& state = store.state;
      if (state.record && state.record->vaultSwitchInFlight) return refuse(kVaultSwitching);
      if (terminals.loginTerminal || state.logoutRunning) return refuse(kVaultLoginOrLogout);
      // Only an account verified live counts as already current; an unverified guess does not
      // block the switch.
      if (state.hostAccount && state.hostAccount->verifiedLive && ac::emails_match(state.hostAccount->email, email)) {
        return refuse(kSwitchAlreadyCurrent);
      }
      // An inactive or absent record is replaced by a new one. An active record is reused, but
      // only for the same mode and target, so a repeated call carries on with the switch it
      // started.
      if (!state.record || !is_active(state.record->stage)) {
        AccountSwitchBeginReq req{wanted, email, false, std::nullopt};
        core::Result<AccountSwitchSnapshot> created =
            create_account_switch_record(store, req, terminals.affected, core::now_ms());
        if (!created) return refuse(created.error());
      } else if (state.record->mode != wanted) {
        return refuse(kSwitchOtherMode);
      } else if (!ac::emails_match(state.record->targetAccount, email)) {
        return refuse(kSwitchOtherTarget);
      }
      if (!state.record) return refuse(kSwitchNoRecord);
      AccountSwitchRecord& r = *state.record;
      if (r.loginProbing) return refuse(kSwitchProbing);
      if (!vault_switchable(r.stage)) return refuse(kSwitchWrongStage);
      const uint64_t now = core::now_ms();
      // Terminals still running on the old login must exit first. With two of them the detail is
      // filled with "2", the snapshot is returned as a success, and no credential is touched. The
      // caller has to ask again once they are gone.
      if (!terminals.affected.empty()) {
        r.stage = S::AwaitingExits;
        r.reusedExistingLogin = false;
        r.detail = agy_login::fill_in(kSwitchWaitExits, {std::to_string(terminals.affected.size())});
        r.updatedAtMs = now;
        (void)serialize_account_switch_file(store);
        changed = account_switch_snapshot(store);
        early = *changed;
      } else {
        // Coming from another stage, signals from the earlier attempt are cleared and a handoff's
        // queue is paused. A record already at AwaitingLogin keeps both as they are.
        if (r.stage != S::AwaitingLogin) {
          r.stage = S::AwaitingLogin;
          r.reusedExistingLogin = false;
          clear_resume_signals(r);
          if (wanted == AccountSwitchMode::Handoff) r.queuePaused = true;
        }
        r.vaultError.reset();
        r.vaultOutcome.reset();
        // Set under the same lock as the checks, so no other holder of `store.mu` can slip in
        // between them and the mark.
        r.vaultSwitchInFlight = true;
        r.detail = kSwitchWriting;
        r.updatedAtMs = now;
        // Raised here and again when the result is applied, so a number read before or during the
        // swap no longer matches afterwards.
        ++state.hostGeneration;
        (void)serialize_account_switch_file(store);
        changed = account_switch_snapshot(store);
        recordId = r.id;
      }
    }
  });
  if (changed) emit_account_switch_state(*changed);
  if (early) return std::move(*early);
  // A callback that ran to its end set either `early` or `recordId`. With both empty, it never
  // ran.
  if (recordId.empty()) return core::fail("终端表不可用");

  core::Result<AccountSwitchSnapshot> result = vault_switch_core(store, recordId, target);
  if (result) {
    emit_account_switch_state(*result);
  } else {
    // A failed result carries only its text, so listeners get a fresh snapshot showing the error
    // now on the record.
    emit_account_switch_state(snapshot(store));
  }
  return result;
}

}  // namespace quelt_lib::account_switch
