// The start-up reconciliation of a vault switch cut short: decided by what agy's item holds
// against the journal's two digests, never by the journal's phase.
#include <chrono>
#include <filesystem>
#include <thread>

#include "account_switch/journal_recovery.hpp"
#include "core/ids.hpp"
#include "vault_fixture.hpp"

namespace switch_test {
namespace {

namespace fs = std::filesystem;
using R = as::ReconcileOutcome;
using quelt_lib::core::sha256_hex;

// The credential in place before the switch. The journal holds only digests of this one and of the
// target below, so recovery has to hash what agy's item holds to tell them apart.
const std::string kF0 = "cred-old";
const std::string kT = "cred-new";

// An empty f0 is written as null, meaning there was no credential before the switch. The phase
// goes in unescaped, so tests may pass plain words only.
std::string journal_text(const std::string& phase, std::optional<std::string> f0, const std::string& t) {
  return R"({"version":1,"phase":")" + phase + R"(","f0_sha256":)" + (f0 ? "\"" + sha256_hex(*f0) + "\"" : "null") +
         R"(,"target_sha256":")" + sha256_hex(t) + R"(","updated_at_unix":5})";
}

class Reconcile : public VaultTest {
 protected:
  void journal(const std::string& text) { ASSERT_TRUE(quelt_lib::core::atomic_write(store->journalPath, text).ok()); }
  // Puts the backup straight into the fake keychain and not through the backend, whose hook from
  // the row before is still set at this point of the loop.
  void backup_of(const std::string& v) { keychain.outside_write("quelt.agy-switch-backup", "antigravity", v); }
  R run() { return as::recover_vault_switch_journal(store); }
};

TEST_F(Reconcile, EveryOutcome) {
  struct Row {
    const char* name;
    std::optional<std::string> journal;  // none: no file
    std::optional<std::string> native;   // what agy's item holds
    // Runs after the common set-up, so a row can make one backend operation fail or interfere with
    // it.
    std::function<void(Reconcile&)> arrange;
    R outcome;
    std::optional<std::string> warning;
    std::optional<std::string> mirrorAfter;  // the mirror started as "before"
    bool backupLeft, journalLeft;
  };
  const std::string foreign = "钥匙串当前值既不是目标也不是原凭据，需人工处理；已保留备份与日志";
  auto none = [](Reconcile&) {};
  // The item's digest decides. If it equals target_sha256 the switch is Completed; if it equals
  // f0_sha256, or both are absent, it is Reverted. In both cases a present credential is copied to
  // the mirror and the backup and journal go. Any other content is Foreign, and everything stays
  // for a person to sort out.
  const Row rows[] = {
      {"no journal", std::nullopt, kT, none, R::NoJournal, std::nullopt, "before", false, false},
      {"the target is in place", journal_text("prepared", kF0, kT), kT, none, R::Completed, std::nullopt, kT, false, false},
      {"the target is in place, whatever the phase says", journal_text("mirror_written", kF0, kT), kT, none, R::Completed,
       std::nullopt, kT, false, false},
      {"the credential from before is in place", journal_text("native_written", kF0, kT), kF0, none, R::Reverted,
       std::nullopt, kF0, false, false},
      {"nothing before, nothing now", journal_text("prepared", std::nullopt, kT), std::nullopt, none, R::Reverted,
       std::nullopt, "before", false, false},
      {"f0_sha256 left out", R"({"target_sha256":")" + sha256_hex(kT) + R"(","phase":"prepared","updated_at_unix":1,"version":1,"extra":0})",
       std::nullopt, none, R::Reverted, std::nullopt, "before", false, false},
      {"the array form", R"([1,"native_written",")" + sha256_hex(kF0) + R"(",")" + sha256_hex(kT) + R"(",9])", kT, none,
       R::Completed, std::nullopt, kT, false, false},
      {"a third credential", journal_text("native_written", kF0, kT), "cred-third", none, R::Foreign, foreign, "before", true,
       true},
      {"absent though there was one", journal_text("prepared", kF0, kT), std::nullopt, none, R::Foreign, foreign, "before",
       true, true},
      {"a phase of no kind", journal_text("swapped", kF0, kT), kT, none, R::Unreadable, "意图日志无法读取，已保留", "before",
       true, true},
      {"no target digest", R"({"version":1,"phase":"prepared","f0_sha256":null,"updated_at_unix":1})", kT, none,
       R::Unreadable, "意图日志无法读取，已保留", "before", true, true},
      {"a key twice", R"({"version":1,"version":1,"phase":"prepared","target_sha256":"x","updated_at_unix":1})", kT, none,
       R::Unreadable, "意图日志无法读取，已保留", "before", true, true},
      {"trailing text", journal_text("prepared", kF0, kT) + "x", kT, none, R::Unreadable, "意图日志无法读取，已保留",
       "before", true, true},
      {"agy's item cannot be read", journal_text("prepared", kF0, kT), kT,
       [](Reconcile& t) {
         // Fails a single operation by name; a hook that returns nothing lets the operation go on.
         t.backend->before = [](const std::string& op, int) {
           return op == "native_read" ? std::optional(VaultError::KeychainRead) : std::nullopt;
         };
       },
       R::Incomplete, "对账未完成：钥匙串读取失败", "before", true, true},
      {"the mirror cannot be written", journal_text("prepared", kF0, kT), kT,
       [](Reconcile& t) {
         t.backend->before = [](const std::string& op, int) {
           return op == "mirror_write" ? std::optional(VaultError::MirrorWrite) : std::nullopt;
         };
       },
       R::Incomplete, "对账未完成：镜像文件写入失败", "before", true, true},
      {"the mirror reads back otherwise", journal_text("prepared", kF0, kT), kT,
       [](Reconcile& t) {
         // Changes the file just before the read-back, after a mirror write that succeeded.
         // Recovery therefore compares what it reads with the target and does not rely on the
         // write's answer.
         t.backend->before = [&t](const std::string& op, int) -> std::optional<VaultError> {
           if (op == "mirror_read") t.put_mirror("garbled");
           return std::nullopt;
         };
       },
       R::Incomplete, "对账未完成：镜像文件读回与目标不一致", "garbled", true, true},
      {"the backup cannot be deleted", journal_text("prepared", kF0, kT), kT,
       [](Reconcile& t) {
         // The mirror already holds the target when this fails, since the backup is deleted only
         // after the mirror is verified. The journal outlives the failed deletion, so the next
         // start can try again.
         t.backend->before = [](const std::string& op, int) {
           return op == "backup_delete" ? std::optional(VaultError::BackupDelete) : std::nullopt;
         };
       },
       R::Incomplete, "对账未完成：切换备份清理失败", kT, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Some rows leave their journal behind, and the first row needs none.
    fs::remove_all(store->journalPath);
    if (row.journal) journal(*row.journal);
    if (row.native) set_native(*row.native); else keychain.outside_remove("gemini", "antigravity", quelt_lib::platform::KeychainLayout::ServiceUser);
    put_mirror("before");
    backup_of(kF0);
    // Starts each row with an old warning, so an expected empty one proves that it was cleared and
    // not merely never set.
    store->set_recovery_warning(std::string("earlier"));
    // Removes the hook of the row before; arrange then sets a new one where the row needs it.
    backend->before = [](const std::string&, int) { return std::optional<VaultError>(); };
    row.arrange(*this);
    const uint64_t generation = store->state.hostGeneration;

    EXPECT_EQ(run(), row.outcome);
    EXPECT_EQ(store->recovery_warning(), row.warning);
    EXPECT_EQ(mirror(), row.mirrorAfter);
    EXPECT_EQ(backup().has_value(), row.backupLeft);
    EXPECT_EQ(journal_exists(), row.journalLeft);
    EXPECT_EQ(native(), row.native) << "agy's item is never written here";
    const bool repaired = row.outcome == R::Completed || row.outcome == R::Reverted;
    // A repair settles which login is in place, so the host generation moves on by one. The other
    // outcomes leave it alone.
    EXPECT_EQ(store->state.hostGeneration, generation + (repaired ? 1 : 0));
    // The busy flag is released on every outcome in the table; one left set would hold up later
    // vault operations.
    EXPECT_FALSE(store->vaultBusy);
  }
}

TEST_F(Reconcile, NoJournalTakesAwayTheStaleMirrorTemporaries) {
  put_mirror("x");
  const fs::path folder = backend->places().mirrorPath.parent_path();
  ASSERT_TRUE(quelt_lib::core::atomic_write(folder / ".jetski-standalone-oauth-token.quelt-tmp-1-1", "t").ok());
  EXPECT_EQ(run(), R::NoJournal);
  // Temporaries are also removed when there is no journal, because a write cut short can leave one
  // behind without a switch to recover.
  EXPECT_FALSE(fs::exists(folder / ".jetski-standalone-oauth-token.quelt-tmp-1-1"));
  EXPECT_EQ(mirror(), "x");
}

TEST_F(Reconcile, ARecordLeftRollbackFailedIsSettledOnceTheWarningClears) {
  // Stands for a record kept from an earlier run whose rollback failed. With no journal left there
  // is nothing more to restore, so its outcome and error are cleared.
  store->state.record = as::AccountSwitchRecord{};
  store->state.record->id = "sw";
  store->state.record->vaultOutcome = "rollback_failed";
  store->state.record->vaultError = "x";
  EXPECT_EQ(run(), R::NoJournal);
  EXPECT_FALSE(record().vaultOutcome);
  EXPECT_FALSE(record().vaultError);
  EXPECT_EQ(record().detail, "启动对账已自动处理上次未完成的凭据恢复。");
  // The settled text has to reach the file too, or the next start would load the old outcome
  // again.
  EXPECT_NE(file_text().find("启动对账已自动处理"), std::string::npos);

  // With the warning raised again, the record keeps its outcome.
  record().vaultOutcome = "rollback_failed";
  journal(journal_text("prepared", kF0, kT));
  // Neither digest matches this credential, so recovery raises its warning and the failed rollback
  // is not settled.
  set_native("cred-third");
  EXPECT_EQ(run(), R::Foreign);
  EXPECT_EQ(record().vaultOutcome, "rollback_failed");
}

TEST_F(Reconcile, WaitsForAVaultOperationThatHoldsTheFlag) {
  journal(journal_text("prepared", kF0, kT));
  set_native(kT);
  // Set by hand, in place of a vault operation that is still running.
  store->vaultBusy = true;
  std::atomic<bool> done{false};
  std::thread start([&] {
    (void)run();
    done = true;
  });
  // Gives recovery time to go ahead wrongly. One that waits passes however slow the machine is.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(done);
  EXPECT_TRUE(journal_exists());
  // Nobody is woken here; recovery has to notice the cleared flag by itself, take it, and release
  // it again when it is done.
  store->vaultBusy = false;
  start.join();
  EXPECT_FALSE(journal_exists());
  EXPECT_FALSE(store->vaultBusy);
}

TEST_F(Reconcile, WithoutASecretStoreNothingIsTouched) {
  journal(journal_text("prepared", kF0, kT));
  store->set_recovery_warning(std::string("w"));
  backend->before = [](const std::string& op, int) {
    return op == "backup_read" ? std::optional(VaultError::Unsupported) : std::nullopt;
  };
  // Recovery ends early as Unsupported. The journal and the old warning stay, so a later start
  // with a secret store can still finish the work.
  store->vaultSupported->store(false);
  EXPECT_EQ(run(), R::Unsupported);
  EXPECT_TRUE(journal_exists());
  EXPECT_EQ(store->recovery_warning(), "w");
}

}  // namespace
}  // namespace switch_test
