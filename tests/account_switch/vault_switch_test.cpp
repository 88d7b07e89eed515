// The vault switch: the command's checks, and the swap failed at each of its steps with what the
// agy item, the mirror, the backup and the journal hold afterwards and the outcome written.
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>

#include <csignal>
#include <map>
#include <filesystem>
#include <sstream>

#include "account_switch/journal_recovery.hpp"
#include "account_switch/vault_switch.hpp"
#include "platform/os/os_services.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "vault_fixture.hpp"

namespace switch_test {
namespace {

namespace fs = std::filesystem;
using quelt_lib::core::Result;
using quelt_lib::core::fail;
using S = AccountSwitchStage;

// The target is indexed as New@x while the tests ask for new@x, " new@X " or " NEW@X ", so a
// switch that succeeds here also shows that the lookup ignores case and, in the padded spellings,
// surrounding blanks.
class VaultSwitch : public VaultTest {
 protected:
  // Logged in as old@x (cred-old, also saved), switching to new@x (cred-new).
  void SetUp() override {
    // old@x goes in first and is therefore index().entries[0], which the test of the newer
    // outgoing credential relies on.
    saved_login("old@x", "cred-old");
    saved_login("New@x", "cred-new");
    set_native("cred-old");
    put_mirror("cred-old");
    // The swap asks agy twice on the good path: before it touches anything, to learn whose login
    // is leaving, and after both writes, to confirm the target. The last answer repeats, so a
    // further question would again hear new@x.
    status_answers({Result<std::string>("old@x"), Result<std::string>("new@x")});
  }
  // A record in flight, as the command leaves it before the swap.
  void in_flight(AccountSwitchMode mode = AccountSwitchMode::LoginOnly) {
    as::AccountSwitchRecord r;
    r.id = "sw";
    r.mode = mode;
    r.stage = S::AwaitingLogin;
    r.targetAccount = "New@x";
    // The tests that call vault_switch_core directly skip the command, so the mark it would have
    // set is set here. The guard acts on a record with this mark and leaves one without it alone.
    r.vaultSwitchInFlight = true;
    r.detail = as::kSwitchWriting;
    store->state.record = r;
  }
  // Puts a folder that is not empty where the journal file belongs. A file cannot be renamed over
  // a folder, so the journal write fails whatever user runs the tests, which a permission change
  // would not ensure for root. Whatever journal was there is gone afterwards.
  void make_journal_unwritable() {
    fs::remove_all(store->journalPath);
    fs::create_directories(store->journalPath / "x");
  }
  // Removes the folder and its child, so that the next journal write, or the final removal, finds
  // an ordinary free path again.
  void make_journal_writable() { fs::remove_all(store->journalPath); }
};

// The rows pick a step by counting backend calls. native_read 1 belongs to refreshing the outgoing
// copy, 2 to the backup, 3 is the last look before the write, 4 the read back, and 5 the look that
// rollback takes before restoring. vault_read 1 is the outgoing copy and 2 the target. The first
// mirror_read is the read back of the mirror. An added or removed read in the swap shifts these
// numbers and the rows with them.
TEST_F(VaultSwitch, EveryStepFailedInTurn) {
  using Arrange = std::function<void()>;
  // Builds an arrangement that fails just the nth call of one operation. Both lambdas copy which,
  // nth and e, because the hook runs long after this helper has returned.
  auto failing = [this](std::string which, int nth, VaultError e) {
    return [=, this]() {
      backend->before = [=](const std::string& op, int n) -> std::optional<VaultError> {
        if (op == which && n == nth) return e;
        return std::nullopt;
      };
    };
  };
  // What one row sets up and what must hold afterwards. error is also compared with the record's
  // vaultError, and the detail must be that text plus the closing sentence about retrying.
  struct Row {
    const char* step;
    Arrange arrange;
    std::optional<std::string> error;  // none: switched
    std::string native, mirror;
    // journalLeft asks whether anything exists at the journal path, so the folder that blocks the
    // write in step 5 counts as left.
    bool backupLeft, journalLeft;
    std::string outcome;
  };
  const Row rows[] = {
      {"1 index unreadable",
       [this] { ASSERT_TRUE(quelt_lib::core::atomic_write(store->vaultIndexPath, "[").ok()); },
       "切换已中止，登录凭据未改动：账号库索引无法读取", "cred-old", "cred-old", false, false, "rolled_back"},
      {"2 the outgoing copy cannot be refreshed: passed over",
       [this] {
         // agy holds a newer credential than the saved cred-old, which makes the swap try to
         // refresh the copy. Without this difference there would be no vault_write to fail.
         set_native("cred-old-2");
         put_mirror("cred-old-2");
         // The hook ignores the call number, so no vault write can succeed in this row, and the
         // switch must still go through.
         backend->before = [](const std::string& op, int) {
           return op == "vault_write" ? std::optional(VaultError::VaultWrite) : std::nullopt;
         };
       },
       std::nullopt, "cred-new", "cred-new", false, false, "switched"},
      {"3 no saved credential", [this] { keychain.outside_remove("quelt.agy-account", "New@x"); },
       "切换已中止，登录凭据未改动：账号库中缺少该账号的凭据快照，请重新保存", "cred-old", "cred-old", false, false,
       "rolled_back"},
      {"3 the saved credential cannot be read", failing("vault_read", 2, VaultError::VaultRead),
       "切换已中止，登录凭据未改动：账号库读取失败", "cred-old", "cred-old", false, false, "rolled_back"},
      {"4 agy's item cannot be read", failing("native_read", 2, VaultError::KeychainTimeout),
       "切换已中止，登录凭据未改动：钥匙串操作超时", "cred-old", "cred-old", false, false, "rolled_back"},
      {"4 the backup cannot be written", failing("backup_write", 1, VaultError::BackupWrite),
       "切换已中止，登录凭据未改动：切换备份写入失败", "cred-old", "cred-old", false, false, "rolled_back"},
      {"5 the journal cannot be written", [this] { make_journal_unwritable(); },
       "切换已中止，登录凭据未改动：意图日志写入失败", "cred-old", "cred-old", false, true /* the folder */, "rolled_back"},
      {"6 another program rewrote agy's item",
       [this] {
         backend->before = [this](const std::string& op, int n) -> std::optional<VaultError> {
           // The rewrite lands after the backup was taken from the second read and before the
           // write. The third read then no longer matches the backup, so the swap stops and leaves
           // cred-other in place instead of overwriting it.
           if (op == "native_read" && n == 3) set_native("cred-other");
           return std::nullopt;
         };
       },
       "切换已中止，登录凭据未改动：钥匙串已被其他程序改写", "cred-other", "cred-old", false, false, "rolled_back"},
      {"7 agy's item cannot be written", failing("native_write", 1, VaultError::KeychainWrite),
       "切换失败，已恢复原登录：钥匙串写入失败", "cred-old", "cred-old", false, false, "rolled_back"},
      {"7 agy's item hangs",
       [this] {
         backend->before = [this](const std::string& op, int) -> std::optional<VaultError> {
           // The hang is switched on ahead of native_write and off ahead of the other operations.
           // The write runs into the fixture's 300 ms deadline, while the reads and the restoring
           // that follow get answers; note that a second native_write would hang too.
           keychain.hang(op == "native_write");
           return std::nullopt;
         };
       },
       "切换失败，已恢复原登录：钥匙串操作超时", "cred-old", "cred-old", false, false, "rolled_back"},
      {"7 agy's item reads back otherwise",
       [this] {
         backend->before = [this](const std::string& op, int n) -> std::optional<VaultError> {
           // Call 4 is the read back, which now sees a value that is neither the old credential
           // nor the target.
           if (op == "native_read" && n == 4) set_native("cred-new-mangled");
           // Rollback overwrites agy's item when it finds the value this swap wrote. Putting
           // cred-new back before call 5 lets it restore cred-old; with the mangled value still
           // there it would stop, as in the row with a third credential.
           if (op == "native_read" && n == 5) set_native("cred-new");
           return std::nullopt;
         };
       },
       "切换失败，已恢复原登录：钥匙串读回与目标不一致", "cred-old", "cred-old", false, false, "rolled_back"},
      {"8 the journal's second phase cannot be written: passed over",
       [this] {
         backend->before = [this](const std::string& op, int) -> std::optional<VaultError> {
           // The prepared phase is already on disk when native_write comes, so blocking the path
           // here hits the second phase and not the first.
           if (op == "native_write") make_journal_unwritable();
           // The path is freed before the mirror is written, which lets the third phase and the
           // final removal of the journal work. The row therefore expects no journal at the end.
           if (op == "mirror_write") make_journal_writable();
           return std::nullopt;
         };
       },
       std::nullopt, "cred-new", "cred-new", false, false, "switched"},
      {"9 the mirror cannot be written", failing("mirror_write", 1, VaultError::MirrorWrite),
       "切换失败，已恢复原登录：镜像文件写入失败", "cred-old", "cred-old", false, false, "rolled_back"},
      {"9 the mirror reads back otherwise",
       [this] {
         backend->before = [this](const std::string& op, int n) -> std::optional<VaultError> {
           // Runs between the mirror write and its read back, so the swap reads garbled where it
           // wrote cred-new. Rollback then puts cred-old in the mirror as well as in agy's item.
           if (op == "mirror_read" && n == 1) put_mirror("garbled");
           return std::nullopt;
         };
       },
       "切换失败，已恢复原登录：镜像文件读回与目标不一致", "cred-old", "cred-old", false, false, "rolled_back"},
      {"10 the journal's third phase cannot be written: passed over",
       [this] {
         backend->before = [this](const std::string& op, int) -> std::optional<VaultError> {
           // The first mirror_read follows the mirror write, so the phase that fails to be written
           // is mirror_written.
           if (op == "mirror_read") make_journal_unwritable();
           return std::nullopt;
         };
         // The second question to agy comes after the failed third phase and before the clean up.
         // Freeing the path there lets the journal be removed. n belongs to the lambda and
         // outlives a single call, which is why the lambda is mutable.
         around.status = [this, n = 0]() mutable {
           if (++n == 2) make_journal_writable();
           return Result<std::string>(n == 1 ? "old@x" : "new@x");
         };
       },
       std::nullopt, "cred-new", "cred-new", false, false, "switched"},
      {"11 agy cannot confirm",
       [this] { status_answers({Result<std::string>("old@x"), Result<std::string>(fail("x"))}); },
       "切换失败，已恢复原登录：官方登录状态核验失败", "cred-old", "cred-old", false, false, "needs_login"},
      {"11 agy names another account",
       [this] { status_answers({Result<std::string>("old@x"), Result<std::string>("third@x")}); },
       "切换失败，已恢复原登录：核验邮箱与目标账号不符", "cred-old", "cred-old", false, false, "needs_login"},
      {"rollback finds a third credential",
       [this] {
         // A wrong account in the second answer fails the confirmation after both places hold
         // cred-new, which is what starts the rollback in this row.
         status_answers({Result<std::string>("old@x"), Result<std::string>("third@x")});
         backend->before = [this](const std::string& op, int n) -> std::optional<VaultError> {
           // Call 5 is rollback's own look at agy's item. Since cred-third is neither the target
           // nor the original, it is kept, and the mirror stays at cred-new because rollback goes
           // no further.
           if (op == "native_read" && n == 5) set_native("cred-third");
           return std::nullopt;
         };
       },
       "回滚未完成，需人工处理：钥匙串已被其他程序改写，未覆盖；已保留备份与日志", "cred-third", "cred-new", true, true,
       "rollback_failed"},
      {"rollback cannot restore the mirror",
       [this] {
         status_answers({Result<std::string>("old@x"), Result<std::string>(fail("x"))});
         backend->before = [](const std::string& op, int n) {
           // mirror_write 1 is the swap and 2 the restoring. agy's item is restored before the
           // mirror, so the row ends with cred-old in the keychain and cred-new in the file, and
           // keeps backup and journal for a later repair.
           return op == "mirror_write" && n == 2 ? std::optional(VaultError::MirrorWrite) : std::nullopt;
         };
       },
       "回滚未完成，需人工处理：镜像文件恢复失败；已保留备份与日志", "cred-old", "cred-new", true, true, "rollback_failed"},
  };
  // The rows share one fixture, so what a row leaves behind would decide the next one. The
  // rollback_failed rows leave a backup, a journal and a warning, and the first row leaves an
  // index that cannot be parsed.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.step);
    // A fresh start for every row.
    keychain.outside_remove("quelt.agy-switch-backup", "antigravity");
    fs::remove_all(store->journalPath);
    // Must come before saved_login, which loads the index in order to change it and would fail on
    // the broken text of the first row. It also keeps the entries from piling up twice per row.
    fs::remove(store->vaultIndexPath);
    saved_login("old@x", "cred-old");
    saved_login("New@x", "cred-new");
    set_native("cred-old");
    put_mirror("cred-old");
    status_answers({Result<std::string>("old@x"), Result<std::string>("new@x")});
    backend->before = [](const std::string&, int) { return std::optional<VaultError>(); };
    // The call number given to the hook is counted from ops. Without clearing it, "native_read 3"
    // would already have passed in an earlier row and the failure would never fire.
    backend->ops.clear();
    store->set_recovery_warning(std::nullopt);
    store->state.hostAccount.reset();
    in_flight();
    // Runs last, so that a row can replace the default hook, the answers and the stored
    // credentials set just above.
    row.arrange();

    Result<as::AccountSwitchSnapshot> result = as::vault_switch_core(*store, "sw", " new@X ");
    // Turns the result into an optional text, none for success, so that one comparison covers both
    // an unexpected error and a missing one.
    EXPECT_EQ(result.ok() ? std::optional<std::string>() : std::optional(result.error()), row.error);
    EXPECT_EQ(native(), row.native);
    EXPECT_EQ(mirror(), row.mirror);
    EXPECT_EQ(backup().has_value(), row.backupLeft);
    EXPECT_EQ(journal_exists(), row.journalLeft);
    EXPECT_EQ(record().vaultOutcome, row.outcome);
    // Holds for successes and failures alike: a record still marked in flight would make the
    // command answer that a switch is running.
    EXPECT_FALSE(record().vaultSwitchInFlight);
    if (row.error) {
      EXPECT_EQ(record().vaultError, row.error);
      EXPECT_EQ(record().detail, *row.error + "。事务仍停留在原阶段，可重试，或改用浏览器登录。");
    } else {
      // On success the record is finished and the host account is taken from what agy reported,
      // new@x, and not from the index spelling New@x or the padded argument.
      EXPECT_EQ(record().stage, S::Completed);
      ASSERT_TRUE(store->state.hostAccount);
      EXPECT_EQ(store->state.hostAccount->email, "new@x");
      EXPECT_EQ(store->state.hostAccount->source, "cli_status");
    }
    EXPECT_EQ(store->recovery_warning().has_value(), row.outcome == "rollback_failed");
    if (row.outcome == "rollback_failed") {
      // Reading the path as a file tells a real journal from the folder some rows put there, which
      // journal_exists cannot do.
      EXPECT_EQ(quelt_lib::core::read_file(store->journalPath).ok(), true);
      EXPECT_EQ(backup(), "cred-old") << "the credential from before stays recoverable";
    }
    fs::remove_all(store->journalPath);
  }
}

// Takes the journal text at three moments and compares it with the phases in order. The hook runs
// ahead of an operation, so native_write sees prepared and mirror_write sees native_written; the
// second question to agy sees mirror_written.
TEST_F(VaultSwitch, TheJournalIsCompactPrivateAndNamesBothDigests) {
  in_flight();
  std::vector<std::string> seen;
  backend->before = [&](const std::string& op, int) -> std::optional<VaultError> {
    if (op == "native_write" || op == "mirror_write") {
      auto text = quelt_lib::core::read_file(store->journalPath);
      seen.push_back(text ? *text : "<none>");
    }
    return std::nullopt;
  };
  // This replaces the answers from SetUp and so has to give both itself: old@x at the first call,
  // new@x from the second on.
  around.status = [&, n = 0]() mutable {
    if (++n == 2) seen.push_back(quelt_lib::core::read_file(store->journalPath).value());
    return Result<std::string>(n == 1 ? "old@x" : "new@x");
  };
  ASSERT_TRUE(as::vault_switch_core(*store, "sw", "new@x").ok());
  // An ASSERT, because the loop below indexes seen up to 2 and must not run with fewer texts.
  ASSERT_EQ(seen.size(), 3u);
  const std::string f0 = quelt_lib::core::sha256_hex("cred-old");
  const std::string t = quelt_lib::core::sha256_hex("cred-new");
  const char* phases[] = {"prepared", "native_written", "mirror_written"};
  for (int i = 0; i < 3; ++i) {
    // The prefix stops right after updated_at_unix, whose number changes from run to run.
    // Comparing it as raw text also fixes the key order and the absence of spaces.
    const std::string prefix = std::string(R"({"version":1,"phase":")") + phases[i] + R"(","f0_sha256":")" + f0 +
                               R"(","target_sha256":")" + t + R"(","updated_at_unix":)";
    // rfind with start 0 can match at the beginning alone, so the result 0 means that the text
    // starts with the prefix.
    EXPECT_EQ(seen[i].rfind(prefix, 0), 0u) << seen[i];
  }
  EXPECT_FALSE(journal_exists());
  EXPECT_FALSE(backup());
  EXPECT_EQ(saved("old@x"), "cred-old") << "the outgoing copy was the same: not rewritten";
}

TEST_F(VaultSwitch, TheOutgoingAccountsNewerCredentialIsSavedFirst) {
  in_flight();
  // agy's item has moved on to cred-old-2 since old@x was saved. Saving that first matters because
  // the switch overwrites the item, and a later switch back would otherwise bring the stale
  // cred-old.
  set_native("cred-old-2");
  put_mirror("cred-old-2");
  ASSERT_TRUE(as::vault_switch_core(*store, "sw", "new@x").ok());
  EXPECT_EQ(saved("old@x"), "cred-old-2");
  // The index keeps a fingerprint of the saved credential, which has to follow the new value
  // together with the keychain item.
  EXPECT_EQ(index().entries[0].fingerprintShort, ac::credential_fingerprint("cred-old-2"));
  EXPECT_EQ(native(), "cred-new");
}

TEST_F(VaultSwitch, NoCredentialBeforeMeansNoBackupAndNoOriginalToRestore) {
  in_flight();
  // Removes agy's item but leaves the mirror at cred-old. The original is defined by the item, so
  // the swap counts as having none.
  keychain.outside_remove("gemini", "antigravity", quelt_lib::platform::KeychainLayout::ServiceUser);
  // The first question fails because nobody is logged in, and that does not stop the swap. The
  // second names a wrong account, so the swap fails at a point where there is nothing to roll back
  // to.
  status_answers({Result<std::string>(fail("none")), Result<std::string>("third@x")});
  Result<as::AccountSwitchSnapshot> r = as::vault_switch_core(*store, "sw", "new@x");
  EXPECT_EQ(r.error(), "原凭据不存在，需重新登录");
  EXPECT_EQ(backend->count("backup_write"), 0);
  EXPECT_EQ(record().vaultOutcome, "needs_login");
  EXPECT_TRUE(record().loginMayHaveChanged);
  EXPECT_TRUE(journal_exists()) << "kept for the next start";
  auto journal = quelt_lib::core::read_file(store->journalPath).value();
  // An absent original is written as a bare null and not as the digest of an empty text, so
  // recovery can tell the two apart.
  EXPECT_NE(journal.find(R"("f0_sha256":null)"), std::string::npos);
}

TEST_F(VaultSwitch, ABackupThatStaysIsReportedAsPendingCleanUp) {
  in_flight();
  // Failing the removal of the backup does not turn the switch into an error; the journal stays
  // beside it as the sign that clean up is still due.
  backend->before = [](const std::string& op, int) {
    return op == "backup_delete" ? std::optional(VaultError::BackupDelete) : std::nullopt;
  };
  ASSERT_TRUE(as::vault_switch_core(*store, "sw", "new@x").ok());
  EXPECT_EQ(record().vaultOutcome, "switched");
  EXPECT_TRUE(record().detail.ends_with("。切换已完成，备份清理将在下次启动时完成")) << record().detail;
  // The clean-up sentence brings its own leading full stop, so the detail it is appended to must
  // not end in one as well.
  EXPECT_EQ(record().detail.find("。。"), std::string::npos);
  EXPECT_TRUE(journal_exists());
}

TEST_F(VaultSwitch, TheGuardMarksARecordLeftInFlightByAnException) {
  in_flight();
  // Throws at the first question to agy. No step of the swap handles the exception, so it leaves
  // vault_switch_core, and the record is settled while the stack unwinds.
  around.status = []() -> Result<std::string> { throw std::runtime_error("boom"); };
  EXPECT_THROW((void)as::vault_switch_core(*store, "sw", "new@x"), std::runtime_error);
  EXPECT_FALSE(record().vaultSwitchInFlight);
  EXPECT_TRUE(record().loginMayHaveChanged);
  EXPECT_EQ(record().vaultOutcome, "needs_login");
  EXPECT_EQ(record().vaultError, "切换过程异常中断，当前登录状态不确定，请核对后重试");
  EXPECT_EQ(record().detail, "切换过程异常中断，当前登录状态不确定，请核对后重试。事务仍停留在原阶段，可重试，或改用浏览器登录。");
  // The settled record has to be in the store's file too and not just in memory, so that it
  // survives the end of the process.
  EXPECT_NE(file_text().find("切换过程异常中断"), std::string::npos);

  // A guard whose record moved on, or was disarmed, changes nothing.
  record().vaultSwitchInFlight = false;
  // Each scope below closes at once, which runs the guard's destructor on the spot: first for the
  // right id with the in-flight mark down, then for an id that the record does not have. Both must
  // leave switched as it is.
  record().vaultOutcome = "switched";
  { as::VaultSwitchGuard guard(*store, "sw"); }
  EXPECT_EQ(record().vaultOutcome, "switched");
  { as::VaultSwitchGuard guard(*store, "other"); }
  EXPECT_EQ(record().vaultOutcome, "switched");
}

// ---- The command ------------------------------------------------------------------------------

class VaultSwitchCommand : public VaultSwitch {};

// Early calls break several rules at once, and the answer shows which check comes first. error("",
// "x") with support off and busy set breaks four: it names the platform first, then busy, then the
// mode as these are lifted one by one. A reordered check changes the texts.
TEST_F(VaultSwitchCommand, ChecksInOrder) {
  auto error = [&](const std::string& target, const std::string& mode) {
    auto r = as::account_vault_switch(*store, target, mode);
    return r.ok() ? std::string("<ok>") : r.error();
  };
  store->vaultSupported->store(false);
  store->vaultBusy = true;
  EXPECT_EQ(error("", "x"), "当前平台暂不支持账号库");
  store->vaultSupported->store(true);
  EXPECT_EQ(error("", "x"), "账号库操作进行中，请稍候");
  store->vaultBusy = false;
  EXPECT_EQ(error("", "x"), "不支持的切换模式");
  // The padded mode is accepted, so blanks are trimmed before the mode is compared, and a target
  // of blanks alone counts as empty.
  EXPECT_EQ(error("  ", " login_only "), "目标账号不能为空");
  store->set_recovery_warning(std::string("w1"));
  EXPECT_EQ(error("new@x", "login_only"), "存在未处理的凭据告警，请先处理后再切换：w1");
  store->set_recovery_warning(std::nullopt);
  EXPECT_EQ(error("nobody@x", "login_only"), "账号库中没有该账号，请先登录并保存");
  in_flight();
  EXPECT_EQ(error("new@x", "login_only"), "正在切换账号，请稍候");
  store->state.record.reset();
  around.login = as::LoginTerminal{"login", 1};
  EXPECT_EQ(error("new@x", "login_only"), "换登终端或登出仍在进行，请先结束后再操作账号库");
  around.login.reset();
  // The host account is spelled NEW@x and the request new@x, so the comparison with the current
  // login has to ignore case.
  host("NEW@x", "cli_status", 1);
  EXPECT_EQ(error("new@x", "login_only"), "目标账号已是当前登录账号");
  store->state.hostAccount.reset();
  // Starts a real login-only record for new@x. The next calls differ from it first in mode and
  // then in target, and each difference has its own text.
  begin(login_only("new@x"));
  EXPECT_EQ(error("new@x", "handoff"), "已有进行中的账号切换事务（模式不同），请先完成或取消");
  EXPECT_EQ(error("old@x", "login_only"), "已有进行中的账号切换事务（目标账号不同），请先完成或取消");
  record().loginProbing = true;
  EXPECT_EQ(error("new@x", "login_only"), "正在用官方命令核验登录结果，请稍候几秒再操作。");
  record().loginProbing = false;
  // Mode and target match by now, so what refuses the call is the stage alone.
  record().stage = S::Resuming;
  EXPECT_EQ(error("new@x", "login_only"), "当前阶段不能改用账号库切换");
  store->state.record.reset();
  // With no record left, a handoff would have to start here, and the command has no argument for a
  // source session. It can take over a handoff that exists, as a later test shows.
  EXPECT_EQ(error("new@x", "handoff"), "切换并接续当前任务需要指定来源会话。");
  // A refused call must give the busy mark back or leave it alone; a mark left standing would
  // block the vault operations that follow.
  EXPECT_FALSE(store->vaultBusy);
  EXPECT_TRUE(backend->ops.empty()) << "no keychain call before the checks pass";
}

// While sessions that share the login still run, the command succeeds but stops at AwaitingExits
// without a backend call. Calling it again after they end continues with that record and performs
// the swap.
TEST_F(VaultSwitchCommand, RunningSessionsOnlyMoveTheRecordToWaiting) {
  around.affected = {"t1", "t2"};
  auto r = as::account_vault_switch(*store, "new@x", "login_only");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(record().stage, S::AwaitingExits);
  EXPECT_NE(record().detail.find("仍有 2 个受共享登录影响的本机 agy 会话在运行"), std::string::npos);
  EXPECT_FALSE(record().vaultSwitchInFlight);
  EXPECT_TRUE(backend->ops.empty());
  EXPECT_EQ(native(), "cred-old");
  EXPECT_FALSE(store->vaultBusy);

  // Once they have ended the same call swaps, with the entry's spelling of the target.
  around.affected.clear();
  // Counted after the first call, so that its own event for the waiting record is not included in
  // the two expected below.
  const size_t before = events();
  r = as::account_vault_switch(*store, " NEW@X ", "login_only");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(native(), "cred-new");
  EXPECT_EQ(mirror(), "cred-new");
  EXPECT_EQ(record().targetAccount, "New@x");
  EXPECT_EQ(record().stage, S::Completed);
  EXPECT_EQ(record().vaultOutcome, "switched");
  EXPECT_EQ(events(), before + 2) << "in flight, then the outcome";
  EXPECT_NE(last_event().find(R"("vaultOutcome":"switched")"), std::string::npos);
}

// The credential is back at cred-old, yet the outcome is needs_login and not rolled_back, because
// agy itself named a wrong account. The event must carry that outcome although the command answers
// with an error.
TEST_F(VaultSwitchCommand, AFailedSwapAnswersItsTextAndEmitsTheRecord) {
  status_answers({Result<std::string>("old@x"), Result<std::string>("third@x")});
  auto r = as::account_vault_switch(*store, "new@x", "login_only");
  EXPECT_EQ(r.error(), "切换失败，已恢复原登录：核验邮箱与目标账号不符");
  EXPECT_NE(last_event().find(R"("vaultOutcome":"needs_login")"), std::string::npos);
  EXPECT_EQ(native(), "cred-old");
  EXPECT_FALSE(store->vaultBusy);
}

// The record made by the browser path already holds the source session, which is why the same mode
// that is refused without a record works here.
TEST_F(VaultSwitchCommand, AHandoffRecordOfTheBrowserBeginIsTakenOver) {
  begin(handoff("new@x"));
  ASSERT_EQ(record().stage, S::AwaitingLogin);
  auto r = as::account_vault_switch(*store, "new@x", "handoff");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(record().vaultOutcome, "switched");
  EXPECT_TRUE(record().queuePaused) << "a hand-off waits for its resume";
  EXPECT_EQ(native(), "cred-new");
}

}  // namespace
}  // namespace switch_test

namespace switch_test {
namespace {

// The whole road on gnome-keyring in a private session (with_keyring.sh): save two logins,
// switch between them, and settle a swap left half done.
class KeyringVault : public SwitchTest {};

TEST_F(KeyringVault, SaveSwitchAndSettleOnARealStore) {
  if (std::getenv("QUELT_TEST_SECRET_SERVICE") == nullptr) GTEST_SKIP() << "needs with_keyring.sh";
  quelt_lib::platform::os::SecretKeychain keychain;
  // The backend shares the store's support flag, so both go by the same answer about whether a
  // vault is available.
  auto backend = std::make_shared<ac::KeychainCredentialBackend>(ac::default_credential_places(dir / "home"),
                                                                 ac::KeychainAccess{&keychain}, store->vaultSupported);
  store->credentialBackend = backend;
  // Held by a shared pointer, so the test can change who is logged in without installing a new
  // status function.
  auto whoami = std::make_shared<std::string>();
  around.status = [whoami] { return Result<std::string>(*whoami); };
  const std::string a = "go-keyring-base64:" + quelt_lib::core::base64_encode(R"({"token":"a"})");
  const std::string b = "go-keyring-base64:" + quelt_lib::core::base64_encode(R"({"token":"b"})");

  // The backend's writes return an error or nothing, so ASSERT_FALSE means that the write
  // succeeded.
  ASSERT_FALSE(backend->native_write(a));
  *whoami = "a@x.io";
  ASSERT_TRUE(as::account_vault_save_current(*store, true).ok());
  ASSERT_FALSE(backend->native_write(b));
  *whoami = "b@x.io";
  auto list = as::account_vault_save_current(*store, true);
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->entries.size(), 2u);

  // agy reports the target once the swap is in place.
  auto calls = std::make_shared<int>(0);
  around.status = [calls] { return Result<std::string>(++*calls == 1 ? "b@x.io" : "a@x.io"); };
  auto s = as::account_vault_switch(*store, "a@x.io", "login_only");
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(backend->native_read().value, a);
  // The mirror file holds the decoded JSON, while agy's item keeps the go-keyring-base64 wrapping
  // around the same text.
  EXPECT_EQ(quelt_lib::core::read_file(backend->places().mirrorPath).value(), R"({"token":"a"})");
  EXPECT_FALSE(backend->backup_read().value);
  EXPECT_FALSE(std::filesystem::exists(store->journalPath));
  EXPECT_EQ(record().vaultOutcome, "switched");

  // A crash after agy's item took b, before the mirror did.
  ASSERT_FALSE(backend->backup_write(a));
  // Rebuilds the state of a swap from a to b that died halfway: the backup holds a, agy's item
  // holds b, and the mirror still has a from the switch above.
  ASSERT_FALSE(backend->native_write(b));
  // Unlike the backend's writes, this one returns true on success. The journal names a as the
  // original and b as the target, so the item matches the target and recovery goes forward by
  // writing the mirror.
  ASSERT_TRUE(as::write_intent_journal(store->journalPath, {1, as::JournalPhase::NativeWritten, quelt_lib::core::sha256_hex(a),
                                                            quelt_lib::core::sha256_hex(b), 1}));
  EXPECT_EQ(as::recover_vault_switch_journal(store), as::ReconcileOutcome::Completed);
  EXPECT_EQ(quelt_lib::core::read_file(backend->places().mirrorPath).value(), R"({"token":"b"})");
  EXPECT_FALSE(backend->backup_read().value);
  EXPECT_FALSE(std::filesystem::exists(store->journalPath));
  EXPECT_FALSE(store->recovery_warning());

  ASSERT_TRUE(as::account_vault_clear(*store).ok());
  EXPECT_FALSE(backend->vault_read("a@x.io").value);
  EXPECT_FALSE(backend->vault_read("b@x.io").value);
}

// The Secret Service spoken to directly over D-Bus, as agy's keyring library does: a plain
// session, items made with CreateItem and nothing of libsecret's own.
class SecretBus {
 public:
  // A copy of one stored item with nothing borrowed from GLib, so it stays valid after the replies
  // it was read from are released.
  struct Item {
    std::string path, label, value, contentType;
    std::map<std::string, std::string> attributes;
  };

  SecretBus() {
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    EXPECT_NE(bus_, nullptr) << (error ? error->message : "");
    // The plain algorithm sends secrets over the bus unencrypted and needs no key exchange, hence
    // the empty string as input. The reply is an output value and the path of the session, which
    // later calls have to name.
    GVariant* opened = call(kService, kServiceIface, "OpenSession", g_variant_new("(sv)", "plain", g_variant_new_string("")),
                            "(vo)");
    GVariant* output = nullptr;
    const char* path = nullptr;
    // v hands over a reference that must be released, while &o only points into opened. The path
    // is therefore copied into session_ before opened is released.
    g_variant_get(opened, "(v&o)", &output, &path);
    session_ = path;
    g_variant_unref(output);
    g_variant_unref(opened);
  }
  ~SecretBus() { g_object_unref(bus_); }

  // Stores an item with just the given label and attributes. Builders and fresh variants are
  // floating, so the calls that take them also free them; the reply is the one thing released
  // here.
  void create(const std::string& collection, const std::string& label, const std::map<std::string, std::string>& attrs,
              const std::string& value) {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "org.freedesktop.Secret.Item.Label", g_variant_new_string(label.c_str()));
    g_variant_builder_add(&props, "{sv}", "org.freedesktop.Secret.Item.Attributes", attributes(attrs));
    // The secret is a struct of session, cipher parameters, value and content type. The parameters
    // stay empty because a plain session uses none.
    GVariant* secret = g_variant_new("(o@ay@ays)", session_.c_str(), bytes(""), bytes(value), "text/plain");
    // TRUE asks the service to replace an item with the same attributes. That is why signing in as
    // b after a leaves one item and not two.
    g_variant_unref(call(collection.c_str(), "org.freedesktop.Secret.Collection", "CreateItem",
                         g_variant_new("(a{sv}@(oayays)b)", &props, secret, TRUE), "(oo)"));
  }

  // The service sorts matches into unlocked and locked ones. Locked items cannot be read without a
  // prompt, so finding one fails the test instead of passing unnoticed.
  std::vector<Item> find(const std::map<std::string, std::string>& attrs) {
    GVariant* found = call(kService, kServiceIface, "SearchItems", g_variant_new("(@a{ss})", attributes(attrs)), "(aoao)");
    GVariantIter* unlocked = nullptr;
    GVariantIter* locked = nullptr;
    g_variant_get(found, "(aoao)", &unlocked, &locked);
    std::vector<Item> out;
    const char* path = nullptr;
    while (g_variant_iter_next(unlocked, "&o", &path)) out.push_back(item(path));
    EXPECT_EQ(g_variant_iter_n_children(locked), 0u);
    g_variant_iter_free(unlocked);
    g_variant_iter_free(locked);
    // The paths in the loop point into found, so it is released after the last item has been read.
    g_variant_unref(found);
    return out;
  }

 private:
  static constexpr const char* kService = "/org/freedesktop/secrets";
  static constexpr const char* kServiceIface = "org.freedesktop.Secret.Service";

  // Runs one method on the service with a 10 second limit. GLib checks the reply against the given
  // type and reports a mismatch as an error. The caller owns the returned variant; floating args
  // are consumed.
  GVariant* call(const char* path, const char* iface, const char* method, GVariant* args, const char* reply) {
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.secrets", path, iface, method, args,
                                              G_VARIANT_TYPE(reply), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    EXPECT_NE(r, nullptr) << method << ": " << (error ? error->message : "");
    if (error) g_error_free(error);
    return r;
  }
  static GVariant* attributes(const std::map<std::string, std::string>& attrs) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
    for (const auto& [k, v] : attrs) g_variant_builder_add(&b, "{ss}", k.c_str(), v.c_str());
    return g_variant_builder_end(&b);
  }
  // Copies exactly size() bytes. A GLib bytestring would add a closing NUL, which would become
  // part of the stored secret.
  static GVariant* bytes(const std::string& text) {
    return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, text.data(), text.size(), 1);
  }
  // Get wraps its answer in a variant inside a tuple. Reading "v" unwraps it and returns a new
  // reference, which stays valid after the reply is released and which the caller must release.
  GVariant* property(const char* path, const char* name) {
    GVariant* r = call(path, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.freedesktop.Secret.Item", name), "(v)");
    GVariant* value = nullptr;
    g_variant_get(r, "(v)", &value);
    g_variant_unref(r);
    return value;
  }
  Item item(const char* path) {
    Item out;
    out.path = path;
    GVariant* label = property(path, "Label");
    out.label = g_variant_get_string(label, nullptr);
    g_variant_unref(label);
    GVariant* attrs = property(path, "Attributes");
    GVariantIter it;
    // Keys and values are read with & and so point into attrs; storing them in the map copies them
    // before attrs is released.
    g_variant_iter_init(&it, attrs);
    const char* k = nullptr;
    const char* v = nullptr;
    while (g_variant_iter_next(&it, "{&s&s}", &k, &v)) out.attributes[k] = v;
    g_variant_unref(attrs);
    GVariant* got = call(path, "org.freedesktop.Secret.Item", "GetSecret", g_variant_new("(o)", session_.c_str()),
                         "((oayays))");
    // The reply is a tuple around the secret struct, hence child 0 first. In that struct, index 2
    // is the value and 3 the content type.
    GVariant* secret = g_variant_get_child_value(got, 0);
    GVariant* value = g_variant_get_child_value(secret, 2);
    gsize size = 0;
    const char* data = static_cast<const char*>(g_variant_get_fixed_array(value, &size, 1));
    // The byte array has no closing NUL, so its length has to come from size.
    out.value.assign(data, size);
    GVariant* type = g_variant_get_child_value(secret, 3);
    out.contentType = g_variant_get_string(type, nullptr);
    g_variant_unref(type);
    g_variant_unref(value);
    g_variant_unref(secret);
    g_variant_unref(got);
    return out;
  }

  GDBusConnection* bus_ = nullptr;
  std::string session_;
};

// agy's login as agy itself keeps it: saved from there, and a switch rewrites that same item.
TEST_F(KeyringVault, AgysOwnItemIsSavedAndSwitchedInItsLayout) {
  if (std::getenv("QUELT_TEST_SECRET_SERVICE") == nullptr) GTEST_SKIP() << "needs with_keyring.sh";
  const std::string login = "/org/freedesktop/secrets/collection/login";
  // agy's item is found by service and username. The end of the test checks that nothing was
  // stored under service and account instead, which agy would not look up.
  const std::map<std::string, std::string> agy = {{"service", "gemini"}, {"username", "antigravity"}};
  const std::string label = "Password for 'antigravity' on 'gemini'";
  const std::string a = "go-keyring-base64:" + quelt_lib::core::base64_encode(R"({"token":"a"})");
  const std::string b = "go-keyring-base64:" + quelt_lib::core::base64_encode(R"({"token":"b"})");
  SecretBus secrets;
  quelt_lib::platform::os::SecretKeychain keychain;
  auto backend = std::make_shared<ac::KeychainCredentialBackend>(ac::default_credential_places(dir / "home"),
                                                                 ac::KeychainAccess{&keychain}, store->vaultSupported);
  store->credentialBackend = backend;
  auto whoami = std::make_shared<std::string>();
  around.status = [whoami] { return Result<std::string>(*whoami); };

  // agy signs in as a, then as b; each login is saved.
  secrets.create(login, label, agy, a);
  *whoami = "a@x.io";
  auto saved = as::account_vault_save_current(*store, true);
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(backend->vault_read("a@x.io").value, a);
  // Same attributes as the item for a, so it takes that item's place, as a second sign-in would.
  secrets.create(login, label, agy, b);
  *whoami = "b@x.io";
  saved = as::account_vault_save_current(*store, true);
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(backend->vault_read("b@x.io").value, b);

  auto calls = std::make_shared<int>(0);
  around.status = [calls] { return Result<std::string>(++*calls == 1 ? "b@x.io" : "a@x.io"); };
  auto s = as::account_vault_switch(*store, "a@x.io", "login_only");
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(record().vaultOutcome, "switched");
  const std::vector<SecretBus::Item> items = secrets.find(agy);
  ASSERT_EQ(items.size(), 1u) << "one item, replaced in place";
  EXPECT_EQ(items[0].path.rfind(login + "/", 0), 0u) << items[0].path;
  // gnome-keyring may name its generic type for an item stored without one; ours is never there.
  std::map<std::string, std::string> attributes = items[0].attributes;
  // Indexing the map adds an empty xdg:schema when there was none, and the erase removes it again.
  // A schema other than the generic one stays in the map and fails the comparison with agy's two
  // attributes.
  if (attributes["xdg:schema"] == "org.freedesktop.Secret.Generic" || attributes["xdg:schema"].empty()) {
    attributes.erase("xdg:schema");
  }
  EXPECT_EQ(attributes, agy);
  EXPECT_EQ(items[0].label, label);
  EXPECT_EQ(items[0].value, a);
  EXPECT_EQ(items[0].contentType, "text/plain");
  EXPECT_TRUE(secrets.find({{"service", "gemini"}, {"account", "antigravity"}}).empty());
  // The keyring session is shared with other tests, so the saved logins are removed before
  // leaving.
  ASSERT_TRUE(as::account_vault_clear(*store).ok());
}

}  // namespace
}  // namespace switch_test

namespace switch_test {
namespace {

const std::string kCredA = "go-keyring-base64:" + quelt_lib::core::base64_encode(R"({"token":"a"})");
const std::string kCredB = "go-keyring-base64:" + quelt_lib::core::base64_encode(R"({"token":"b"})");

// The switching process of the kill test: a swap from b@x.io to a@x.io on the real store, killed
// with SIGKILL ahead of the operation that QUELT_TEST_KILL_AT names ("<op> <n>").
TEST(KeyringVaultKill, Child) {
  const char* at = std::getenv("QUELT_TEST_KILL_AT");
  const char* folder = std::getenv("QUELT_TEST_KILL_DIR");
  if (at == nullptr || folder == nullptr) GTEST_SKIP() << "started by the kill test only";
  std::string op;
  int nth = 0;
  // "native_read 3" gives op native_read and nth 3. The name status stands for the question to
  // agy, which is not a backend operation and is handled in the status function.
  std::istringstream(at) >> op >> nth;
  const std::filesystem::path dir = folder;
  auto store = as::make_account_switch_store(dir, std::nullopt);
  quelt_lib::platform::os::SecretKeychain keychain;
  // Uses the app's own deadline instead of the 300 ms default, since a real keyring may answer
  // slowly and a timeout would end the swap before the kill.
  auto backend =
      std::make_shared<FaultyBackend>(ac::default_credential_places(dir / "home"), keychain, ac::kKeychainDeadline);
  backend->before = [op, nth](const std::string& name, int n) -> std::optional<VaultError> {
    // SIGKILL cannot be caught, so no destructor or guard runs and the journal stays as the last
    // completed step wrote it.
    if (name == op && n == nth) ::raise(SIGKILL);
    return std::nullopt;
  };
  store->credentialBackend = backend;
  as::SwitchSurroundings s;
  auto calls = std::make_shared<int>(0);
  s.loginStatus = [calls, op, nth] {
    if (op == "status" && ++*calls == nth) ::raise(SIGKILL);
    return Result<std::string>(*calls <= 1 ? "b@x.io" : "a@x.io");
  };
  as::set_switch_surroundings(std::move(s));
  as::AccountSwitchRecord r;
  r.id = "sw";
  r.stage = S::AwaitingLogin;
  r.targetAccount = "a@x.io";
  r.vaultSwitchInFlight = true;
  store->state.record = r;
  auto ended = as::vault_switch_core(*store, "sw", "a@x.io");
  std::string why = ended.ok() ? "" : ended.error();
  if (ended.ok() && ended->active) {
    why = ended->active->vaultOutcome.value_or("") + " " + ended->active->vaultError.value_or("") + " " +
          ended->active->detail;
  }
  // Reached only if the named call never came. The process then ends normally, and the parent sees
  // that it was not killed.
  ADD_FAILURE() << "the swap ended before the kill: " << why;
}

// Kills a swap from b to a at four points and lets recovery settle it over the same folder. What
// agy's item holds decides the direction, not the phase alone: two rows die in the prepared phase
// and end differently.
TEST_F(KeyringVault, AKillAtEachJournalPhaseIsSettledAtTheNextStart) {
  if (std::getenv("QUELT_TEST_SECRET_SERVICE") == nullptr) GTEST_SKIP() << "needs with_keyring.sh";
  quelt_lib::platform::os::SecretKeychain keychain;
  struct Row {
    const char* killAt;
    const char* phase;  // on disk when the process died
    as::ReconcileOutcome outcome;
    std::string held;  // agy's item afterwards
  };
  // native_read 3 comes before the write, so the item still holds b and the swap is reverted.
  // native_read 4 is the read back after it: the journal still says prepared, but the item already
  // holds a, so recovery completes the swap.
  const Row rows[] = {
      {"native_read 3", "prepared", as::ReconcileOutcome::Reverted, kCredB},
      {"native_read 4", "prepared", as::ReconcileOutcome::Completed, kCredA},
      {"mirror_write 1", "native_written", as::ReconcileOutcome::Completed, kCredA},
      {"status 2", "mirror_written", as::ReconcileOutcome::Completed, kCredA},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.killAt);
    quelt_test::TempDir run;
    auto fresh = as::make_account_switch_store(run.path(), std::nullopt);
    auto backend = std::make_shared<ac::KeychainCredentialBackend>(ac::default_credential_places(run / "home"),
                                                                   ac::KeychainAccess{&keychain}, fresh->vaultSupported);
    fresh->credentialBackend = backend;
    // The folder is new for each row but the keyring is shared, so the item, the saved logins and
    // the backup are all put back to the state before a swap.
    ASSERT_FALSE(backend->native_write(kCredB));
    ASSERT_FALSE(backend->mirror_write(kCredB));
    ASSERT_FALSE(backend->vault_write("a@x.io", kCredA));
    ASSERT_FALSE(backend->vault_write("b@x.io", kCredB));
    ASSERT_FALSE(backend->backup_delete());
    ASSERT_TRUE(ac::change_vault_index(fresh->vaultIndexPath, [](ac::VaultIndexFile& i) {
      i.entries.push_back({"a@x.io", 1, ac::credential_fingerprint(kCredA), "", {}, std::nullopt});
      i.entries.push_back({"b@x.io", 1, ac::credential_fingerprint(kCredB), "", {}, std::nullopt});
      return true;
    }).ok());

    // The child replaces itself with a new run of this test program, so it opens its own bus
    // connection and does not share the one the parent is using.
    const pid_t child = ::fork();
    if (child == 0) {
      ::setenv("QUELT_TEST_KILL_AT", row.killAt, 1);
      ::setenv("QUELT_TEST_KILL_DIR", run.path().c_str(), 1);
      const char* argv[] = {"test_account_switch", "--gtest_filter=KeyringVaultKill.Child", nullptr};
      ::execv("/proc/self/exe", const_cast<char* const*>(argv));
      ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Tells a real kill from a child that failed its test or could not be started, which exits
    // with a code such as 127.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    auto journal = quelt_lib::core::read_file(fresh->journalPath);
    ASSERT_TRUE(journal.ok());
    EXPECT_NE(journal->find(std::string(R"("phase":")") + row.phase + "\""), std::string::npos) << *journal;

    // The next start over the same home.
    EXPECT_EQ(as::recover_vault_switch_journal(fresh), row.outcome);
    EXPECT_EQ(backend->native_read().value, row.held);
    // mirror_read gives the value in its wrapped form, so it compares directly with agy's item
    // although the file holds plain JSON.
    EXPECT_EQ(backend->mirror_read().value, row.held);
    EXPECT_FALSE(backend->backup_read().value);
    EXPECT_FALSE(std::filesystem::exists(fresh->journalPath));
    EXPECT_FALSE(fresh->recovery_warning());
    EXPECT_EQ(backend->vault_read("a@x.io").value, kCredA) << "saved logins are never touched";
  }
}

}  // namespace
}  // namespace switch_test
