/*
 * Settles a leftover switch journal by comparing the SHA-256 of agy's current keychain item with
 * the two digests the journal holds. A match with the target means completed, a match with the
 * other digest means reverted, and anything else is foreign and left untouched. For a match the
 * mirror is brought in line with the item, then the backup item is deleted and the journal removed
 * last. The entry point does this while holding the vault's busy flag, then turns the outcome into
 * the store's recovery warning and tidies a record that still shows a failed rollback.
 */
#include "account_switch/journal_recovery.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "account_switch/vault_commands.hpp"
#include "agy/credential/vault_error.hpp"
#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace quelt_lib::account_switch {

namespace {

namespace json = core::json;
namespace ac = agy_credential;
using R = ReconcileOutcome;

constexpr auto kBusyRetry = std::chrono::milliseconds(50);

// Compares against the written names from `journal_phase_name`, so reading and writing share one
// spelling. An unknown name throws, which `read_intent_journal` turns into a failed result.
JournalPhase read_phase(const json::Value& v) {
  const std::string name = json::read_string(v);
  for (JournalPhase p : {JournalPhase::Prepared, JournalPhase::NativeWritten, JournalPhase::MirrorWritten}) {
    if (journal_phase_name(p) == name) return p;
  }
  throw json::ReadError("unknown variant `" + name + "`, expected one of `prepared`, `native_written`, `mirror_written`");
}

struct Settled {
  R outcome = R::NoJournal;
  std::string reason;  // of Incomplete
};

Settled incomplete(std::string reason) { return {R::Incomplete, std::move(reason)}; }

// Steps 3 to 5: the journal against what agy's item holds now.
Settled settle(AccountSwitchStore& store, ac::CredentialBackend& backend, bool probeStale) {
  core::Result<std::string> text = core::read_file(store.journalPath);
  if (!text) {
    // Only ENOENT proves that there is no journal. A file that exists but cannot be read, or a
    // folder that cannot be searched, counts as unreadable, so the backup is not deleted on a
    // guess.
    if (::access(store.journalPath.c_str(), F_OK) == 0 || errno != ENOENT) return {R::Unreadable, ""};
    ac::KeychainRead backup = probeStale ? backend.backup_read() : backend.probe_read();
    // With no journal there is no switch left for the backup to serve. A failed delete is ignored
    // and does not change the outcome.
    if (backup.value) (void)backend.backup_delete();
    backend.cleanup_mirror_temp_files();
    return {R::NoJournal, ""};
  }
  core::Result<IntentJournal> journal = read_intent_journal(*text);
  // Nothing has been touched yet, so a journal that cannot be parsed stays in place together with
  // the backup.
  if (!journal) return {R::Unreadable, ""};

  ac::KeychainRead now = backend.native_read();
  if (now.error) {
    // Kept apart from other errors because the caller then leaves the warning and the record as
    // they are.
    if (*now.error == ac::VaultError::Unsupported) return {R::Unsupported, ""};
    return incomplete(std::string(ac::vault_error_message(*now.error)));
  }
  R outcome;
  std::optional<std::string> digest;
  if (!now.value) {
    // A missing item matches only a journal without `f0Sha256`. If that digest is null, absence
    // means reverted; if it is set, the item has vanished and the case is foreign.
    if (journal->f0Sha256) return {R::Foreign, ""};
    outcome = R::Reverted;
  } else {
    digest = core::sha256_hex(*now.value);
    // The target is tested first, so if both digests are equal the switch counts as completed.
    if (*digest == journal->targetSha256) outcome = R::Completed;
    else if (digest == journal->f0Sha256) outcome = R::Reverted;
    else return {R::Foreign, ""};
  }

  auto failed = [](ac::VaultError e) {
    if (e == ac::VaultError::Unsupported) return Settled{R::Unsupported, ""};
    return incomplete(std::string(ac::vault_error_message(e)));
  };
  // The mirror is rewritten from the item and read back, and the digests must agree before any
  // cleanup. With no item there is nothing to copy and the mirror is left alone.
  if (digest) {
    if (std::optional<ac::VaultError> e = backend.mirror_write(*now.value)) return failed(*e);
    ac::KeychainRead back = backend.mirror_read();
    if (back.error) return failed(*back.error);
    if (!back.value || core::sha256_hex(*back.value) != *digest) return incomplete(kReasonMirrorReadBack);
  }
  // The journal goes last: if this delete fails, the digests are still on disk and a later run can
  // repeat the whole comparison.
  if (std::optional<ac::VaultError> e = backend.backup_delete()) return failed(*e);
  if (!ac::remove_switch_journal(store.journalPath)) return incomplete(ac::kJournalCleanupFailed);
  return {outcome, ""};
}

}  // namespace

core::Result<IntentJournal> read_intent_journal(std::string_view text) {
  core::Result<json::Value> parsed = json::parse(text, {.track_positions = false});
  if (!parsed) return core::fail(parsed.error());
  IntentJournal journal;
  // One flag for each required field. `f0_sha256` has none, so leaving it out reads the same as
  // null.
  bool version = false, phase = false, target = false, updated = false;
  try {
    json::read_record_or_sequence(
        *parsed, "struct IntentJournal", {"version", "phase", "f0_sha256", "target_sha256", "updated_at_unix"}, 0, false,
        [&](std::string_view key, const json::Value& v) {
          if (key == "version") {
            journal.version = json::read_u32(v);
            version = true;
          } else if (key == "phase") {
            journal.phase = read_phase(v);
            phase = true;
          } else if (key == "f0_sha256") {
            journal.f0Sha256 = json::read_nullable(v, json::read_string);
          } else if (key == "target_sha256") {
            journal.targetSha256 = json::read_string(v);
            target = true;
          } else {
            journal.updatedAtUnix = json::read_u64(v);
            updated = true;
          }
        });
  } catch (const json::ReadError& e) {
    return core::fail(e.what());
  }
  if (!version || !phase || !target || !updated) return core::fail("missing field");
  return journal;
}

ReconcileOutcome recover_vault_switch_journal(std::shared_ptr<AccountSwitchStore> store) {
  if (!store || !store->credentialBackend) return R::Unsupported;
  ac::CredentialBackend& backend = *store->credentialBackend;
  if (!backend.probe_supported()) store->vaultSupported->store(false);
  if (!store->vault_supported()) return R::Unsupported;

  // A vault operation that got in first keeps the flag until it is done; the probe's read of the
  // backup item stands unless one did.
  VaultBusyHold hold;
  // Handed to `settle` as `probeStale`: after any wait another vault operation may have changed
  // the backup item, so it is read afresh instead of using the probe's result.
  bool waited = false;
  while (!hold.take(*store)) {
    waited = true;
    std::this_thread::sleep_for(kBusyRetry);
  }

  const Settled settled = settle(*store, backend, waited);
  if (settled.outcome == R::Unsupported) return R::Unsupported;

  // In both cases the item matched the journal and the cleanup went through; finding no journal is
  // not a repair.
  const bool repaired = settled.outcome == R::Completed || settled.outcome == R::Reverted;
  switch (settled.outcome) {
    case R::NoJournal:
    case R::Completed:
    case R::Reverted:
      store->set_recovery_warning(std::nullopt);
      break;
    case R::Unreadable:
      store->set_recovery_warning(std::string(kWarningJournalUnreadable));
      break;
    case R::Incomplete:
      store->set_recovery_warning(kWarningIncomplete + settled.reason);
      break;
    case R::Foreign:
      store->set_recovery_warning(std::string(kWarningForeign));
      break;
    case R::Unsupported:
      break;
  }
  // Read back after the switch above: with the warning gone, a record may drop its own notice
  // about the failed rollback.
  const bool clear = !store->recovery_warning();
  if (clear || repaired) {
    std::lock_guard lock(store->mu);
    // Advanced only after a repair, not when there was simply no journal.
    if (repaired) ++store->state.hostGeneration;
    std::optional<AccountSwitchRecord>& r = store->state.record;
    // Only this outcome is cleared, and not while the record has a vault switch in flight, whose
    // result is still to come.
    if (clear && r && r->vaultOutcome == "rollback_failed" && !r->vaultSwitchInFlight) {
      r->vaultOutcome.reset();
      r->vaultError.reset();
      r->detail = kDetailStartupSettled;
      r->updatedAtMs = core::now_ms();
      (void)serialize_account_switch_file(*store);
    }
  }
  return settled.outcome;
}

}  // namespace quelt_lib::account_switch
