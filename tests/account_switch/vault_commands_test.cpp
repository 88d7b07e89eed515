// The vault's own commands: admission in its order, the list, saving agy's current login, edits,
// removal and clearing with partial failures, and acknowledging a recovery warning.
#include <future>
#include <thread>

#include "core/json.hpp"
#include "vault_fixture.hpp"

namespace switch_test {
namespace {

using quelt_lib::core::Result;
using quelt_lib::core::fail;

// A failed result becomes readable text instead of being dereferenced, so a comparison shows the
// error in its message.
std::string list_text(const Result<as::VaultList>& list) {
  return list.ok() ? quelt_lib::core::json::to_compact(as::vault_list_json(*list)) : "error: " + list.error();
}

// Drives the vault commands through three places that must agree: the keychain items, the index
// file and the store's flags. Tests make one backend operation fail through backend->before, then
// check which of the three changed. The recurring rules are that a refused command changes nothing
// and that vaultBusy is given back by the command that took it, and by no other.
class VaultCommands : public VaultTest {
 protected:
  // The marker for success equals no error text, so a command that wrongly succeeds fails the
  // comparison visibly.
  std::string error_of(const Result<as::VaultList>& r) { return r.ok() ? std::string("<ok>") : r.error(); }
};

TEST_F(VaultCommands, AdmissionRunsInItsOrderForEveryCommand) {
  saved_login("a@x.io", "cred-a");
  store->set_recovery_warning(std::string("w"));
  using Command = std::function<Result<as::VaultList>()>;
  // The rows that ask for confirmation are run with false, so they stop at that refusal and never
  // reach the busy flag. Their later checks come after the loop.
  struct Row {
    const char* name;
    Command run;
    bool asksConfirmation;
  };
  const Row rows[] = {
      {"update meta", [&] { return as::update_vault_meta(*store, "a@x.io", "n", {}); }, false},
      {"save current", [&] { return as::account_vault_save_current(*store, false); }, true},
      {"remove", [&] { return as::account_vault_remove(*store, "a@x.io"); }, false},
      {"clear", [&] { return as::account_vault_clear(*store); }, false},
      {"resolve", [&] { return as::account_vault_resolve_recovery(*store, false); }, true},
  };
  for (const Row& row : rows) {
    // Everything wrong at once: each check in turn is the one that answers.
    store->vaultSupported->store(false);
    // With every obstacle up, the text returned reveals which check runs first. The lines below
    // remove one obstacle at a time: platform, confirmation, busy flag, running switch, then login
    // terminal and logout.
    store->vaultBusy = true;
    around.login = as::LoginTerminal{"login", 3};
    store->state.logoutRunning = true;
    store->state.record = as::AccountSwitchRecord{};
    store->state.record->vaultSwitchInFlight = true;
    EXPECT_EQ(error_of(row.run()), "当前平台暂不支持账号库") << row.name;
    store->vaultSupported->store(true);
    if (row.asksConfirmation) {
      EXPECT_EQ(error_of(row.run()), "保存账号凭据前需要先确认") << row.name;
    }
    EXPECT_TRUE(store->vaultBusy) << row.name << ": the refusals before the flag leave it alone";
    if (!row.asksConfirmation) {
      EXPECT_EQ(error_of(row.run()), "账号库操作进行中，请稍候") << row.name;
      // A command turned away by the busy flag did not take it, so it must not clear it. Otherwise
      // a third command could slip in beside the first.
      EXPECT_TRUE(store->vaultBusy) << row.name << ": the other operation still holds it";
    }
    store->vaultBusy = false;
    if (!row.asksConfirmation) {
      EXPECT_EQ(error_of(row.run()), "正在切换账号，请稍候") << row.name;
      // Only the in-flight mark is lifted; the login terminal and the logout still stand, and they
      // are the next reason to refuse.
      store->state.record->vaultSwitchInFlight = false;
      EXPECT_EQ(error_of(row.run()), "换登终端或登出仍在进行，请先结束后再操作账号库") << row.name;
      // The terminal is gone but the logout still runs. Both share one message, so this second
      // call shows that the logout is enough by itself.
      around.login.reset();
      EXPECT_EQ(error_of(row.run()), "换登终端或登出仍在进行，请先结束后再操作账号库") << row.name << ": logout";
      // Here the command had taken the flag and was refused afterwards, so it has to give it back
      // itself.
      EXPECT_FALSE(store->vaultBusy) << row.name << ": given back after a refusal of its own";
    }
    // The confirming rows skip the steps above, so what is left of the obstacles is removed here
    // for the next row.
    store->state.logoutRunning = false;
    store->state.record.reset();
    around.login.reset();
  }
  // The confirming ones, confirmed, meet the busy flag, then the guard.
  store->vaultBusy = true;
  // Confirmed this time, so the busy flag is the next thing to answer.
  EXPECT_EQ(error_of(as::account_vault_save_current(*store, true)), "账号库操作进行中，请稍候");
  EXPECT_EQ(error_of(as::account_vault_resolve_recovery(*store, true)), "账号库操作进行中，请稍候");
  store->vaultBusy = false;
  // A logout alone, with no switch record and no login terminal, is enough to stop a confirmed
  // save.
  store->state.logoutRunning = true;
  EXPECT_EQ(error_of(as::account_vault_save_current(*store, true)), "换登终端或登出仍在进行，请先结束后再操作账号库");
  EXPECT_EQ(around.statusRuns, 0) << "agy is not asked before admission";
  EXPECT_TRUE(saved("a@x.io")) << "nothing was touched";
}

TEST_F(VaultCommands, ListSortsByFoldedEmailStablyAndLeavesOutMissingQuotas) {
  // Without anything saved the list is empty and not an error.
  EXPECT_EQ(list_text(as::account_vault_list(*store)), R"({"supported":true,"entries":[],"recovery":null})");
  saved_login("zed@x", "c1");
  saved_login("B@x", "c2");
  // The note tells this entry from B@x, whose folded e-mail is the same.
  saved_login("b@x", "c3", "second");
  saved_login("a@x", "c4");
  // Index 3 is a@x, the fourth one saved: the file keeps the order of saving, and only the
  // returned list is sorted.
  ASSERT_TRUE(ac::change_vault_index(store->vaultIndexPath, [](ac::VaultIndexFile& i) {
    i.entries[3].lastQuota = ac::VaultQuotaSnapshot{9, "ok", "", {{"pro", 25.5}}};
    return true;
  }).ok());
  auto list = as::account_vault_list(*store);
  ASSERT_TRUE(list.ok());
  std::vector<std::string> order;
  for (const auto& e : list->entries) order.push_back(e.email + e.note);
  // B@x and b@x are equal once case is folded, so they keep the order in which they were saved.
  EXPECT_EQ(order, (std::vector<std::string>{"a@x", "B@x", "b@xsecond", "zed@x"}));
  const std::string text = list_text(list);
  EXPECT_NE(text.find(R"({"email":"a@x","savedAtMs":1,"fingerprint":")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("lastQuota":{"sampledAtMs":9,"status":"ok","plan":"","tiers":[{"name":"pro","utilization":25.5}]})"),
            std::string::npos);
  // The search starts at the second entry, past the quota of a@x. An entry without a quota has no
  // such key at all, not even a null.
  EXPECT_EQ(text.find("lastQuota", text.find("B@x")), std::string::npos) << "only a@x has a quota";

  // On an unsupported platform the four saved entries are held back, while the recovery warning is
  // still told.
  store->vaultSupported->store(false);
  store->set_recovery_warning(std::string("告警"));
  EXPECT_EQ(list_text(as::account_vault_list(*store)), R"({"supported":false,"entries":[],"recovery":"告警"})");
}

TEST_F(VaultCommands, SaveCurrent) {
  set_native("cred-1");
  // The spaces are trimmed before use, but the letter case is kept as the account's stored
  // spelling.
  status_answers({Result<std::string>(" Me@X.io ")});
  auto first = as::account_vault_save_current(*store, true);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(saved("Me@X.io"), "cred-1");
  ASSERT_EQ(index().entries.size(), 1u);
  EXPECT_EQ(index().entries[0].fingerprintShort, ac::credential_fingerprint("cred-1"));
  EXPECT_FALSE(store->vaultBusy);

  // The same account in another letter case: the stored spelling, note, tags and quota stay.
  ASSERT_TRUE(ac::change_vault_index(store->vaultIndexPath, [](ac::VaultIndexFile& i) {
    i.entries[0].note = "工作";
    i.entries[0].tags = {"t"};
    i.entries[0].lastQuota = ac::VaultQuotaSnapshot{1, "ok", "Pro", {}};
    // An old time on purpose, so that a larger value afterwards proves that the second save
    // refreshed it.
    i.entries[0].savedAtMs = 1;
    return true;
  }).ok());
  set_native("cred-2");
  status_answers({Result<std::string>("me@x.io")});
  ASSERT_TRUE(as::account_vault_save_current(*store, true).ok());
  ac::VaultIndexEntry e = index().entries.at(0);
  EXPECT_EQ(index().entries.size(), 1u);
  EXPECT_EQ(e.email, "Me@X.io");
  EXPECT_EQ(e.note, "工作");
  EXPECT_EQ(e.tags, std::vector<std::string>{"t"});
  EXPECT_TRUE(e.lastQuota);
  EXPECT_GT(e.savedAtMs, 1u);
  EXPECT_EQ(e.fingerprintShort, ac::credential_fingerprint("cred-2"));
  // The new credential went into the item under the stored spelling. Had the spelling from agy
  // been used, the vault would hold a second item that no entry points to.
  EXPECT_EQ(saved("Me@X.io"), "cred-2");
  EXPECT_FALSE(saved("me@x.io"));

  // The whole file as text, so that each refusal below can be shown to leave every byte of the
  // index alone.
  const std::string before = quelt_lib::core::read_file(store->vaultIndexPath).value();
  struct Refusal {
    const char* name;
    Result<std::string> status;
    std::function<void()> arrange;
    const char* error;
  };
  // The rows run in order and build on each other: the native item removed in the third is still
  // missing in the fourth, where the read itself is made to fail and gives a different error.
  const Refusal refusals[] = {
      {"agy cannot say", Result<std::string>(fail("未登录")), [] {}, "官方命令未能确认当前登录邮箱，已拒绝保存"},
      {"agy names nobody", Result<std::string>("  "), [] {}, "官方命令未能确认当前登录邮箱，已拒绝保存"},
      {"no credential", Result<std::string>("n@x"), [&] { keychain.outside_remove("gemini", "antigravity", quelt_lib::platform::KeychainLayout::ServiceUser); },
       "当前没有可保存的登录凭据"},
      {"the item cannot be read", Result<std::string>("n@x"),
       [&] { backend->before = [](const std::string& op, int) { return op == "native_read" ? std::optional(VaultError::KeychainRead) : std::nullopt; }; },
       "钥匙串读取失败"},
      {"the keychain refuses the write", Result<std::string>("n@x"),
       [&] {
         // Puts a credential back, since an earlier row removed it. Without it the command would
         // stop before the vault write that this row makes fail.
         set_native("cred-3");
         backend->before = [](const std::string& op, int) { return op == "vault_write" ? std::optional(VaultError::VaultWrite) : std::nullopt; };
       },
       "账号库写入失败"},
  };
  for (const Refusal& r : refusals) {
    status_answers({r.status});
    r.arrange();
    EXPECT_EQ(error_of(as::account_vault_save_current(*store, true)), r.error) << r.name;
    EXPECT_EQ(quelt_lib::core::read_file(store->vaultIndexPath).value(), before) << r.name;
    EXPECT_FALSE(saved("n@x")) << r.name;
    EXPECT_FALSE(store->vaultBusy) << r.name;
    // Takes the failing hook out again, so a row fails only for its own reason.
    backend->before = [](const std::string&, int) { return std::optional<VaultError>(); };
  }
}

// A save writes the keychain item first and the index second. If the second step fails for a new
// account, the first is undone; for a known account the item keeps the new credential, since its
// entry still exists.
TEST_F(VaultCommands, AnIndexThatCannotBeWrittenTakesTheNewItemBackOut) {
  saved_login("old@x", "cred-old");
  set_native("cred-new");
  status_answers({Result<std::string>("new@x")});
  {
    // Lives only inside these braces, so the index can be written again once the block ends.
    FailingSave failing(store->vaultIndexPath);
    EXPECT_EQ(error_of(as::account_vault_save_current(*store, true)), "账号库索引写入失败");
  }
  EXPECT_FALSE(saved("new@x")) << "no saved login without its entry";
  EXPECT_EQ(index().entries.size(), 1u);

  // An entry that existed keeps its item's new credential and its old fingerprint.
  status_answers({Result<std::string>("OLD@x")});
  {
    FailingSave failing(store->vaultIndexPath);
    EXPECT_EQ(error_of(as::account_vault_save_current(*store, true)), "账号库索引写入失败");
  }
  EXPECT_EQ(saved("old@x"), "cred-new");
  // The fingerprint still describes cred-old although the item now holds cred-new, because the
  // entry could not be rewritten.
  EXPECT_EQ(index().entries[0].fingerprintShort, ac::credential_fingerprint("cred-old"));

  // Cut-off JSON. Saving and listing both refuse instead of starting a fresh index, which would
  // lose the entries of accounts whose items still exist.
  ASSERT_TRUE(quelt_lib::core::atomic_write(store->vaultIndexPath, "{").ok());
  EXPECT_EQ(error_of(as::account_vault_save_current(*store, true)), "账号库索引无法读取");
  EXPECT_EQ(error_of(as::account_vault_list(*store)), "账号库索引无法读取");
  EXPECT_EQ(quelt_lib::core::read_file(store->vaultIndexPath).value(), "{") << "an unreadable index is left as it is";
}

TEST_F(VaultCommands, EditTrimsAndFindsTheEntryWithoutCase) {
  saved_login("Me@x", "c");
  // The padded, differently cased e-mail still finds Me@x. Of the five tags the two blank ones go
  // and the others are trimmed, which leaves a, b, a: duplicates and order are kept.
  auto list = as::update_vault_meta(*store, "  me@X ", "  备注  ", {" a ", "", "  ", "b", "a"});
  ASSERT_TRUE(list.ok()) << list.error();
  EXPECT_EQ(list->entries[0].note, "备注");
  EXPECT_EQ(list->entries[0].tags, (std::vector<std::string>{"a", "b", "a"}));
  // The spelling used for the lookup does not replace the stored one.
  EXPECT_EQ(index().entries[0].email, "Me@x");
  // A note of spaces is trimmed to nothing and so clears the old note.
  ASSERT_TRUE(as::update_vault_meta(*store, "me@x", "   ", {}).ok());
  EXPECT_EQ(index().entries[0].note, "");
  // A blank e-mail and an unknown one get different answers, and neither creates an entry.
  EXPECT_EQ(error_of(as::update_vault_meta(*store, " ", "n", {})), "请指定账号邮箱");
  EXPECT_EQ(error_of(as::update_vault_meta(*store, "other@x", "n", {})), "账号库中没有该账号");
}

TEST_F(VaultCommands, RemoveDeletesTheItemThenTheEntry) {
  saved_login("a@x", "c1");
  saved_login("b@x", "c2");
  saved_login("c@x", "c3");
  // Trimmed and compared without case, as in an edit.
  auto list = as::account_vault_remove(*store, " B@X ");
  ASSERT_TRUE(list.ok());
  EXPECT_FALSE(saved("b@x"));
  ASSERT_EQ(index().entries.size(), 2u);
  EXPECT_EQ(index().entries[1].email, "c@x") << "the rest keep their order";

  set_saved("ghost@x", "g");  // an item without an entry
  // Removal succeeds without an entry, so a leftover item can still be cleared away and the index
  // stays as it was.
  ASSERT_TRUE(as::account_vault_remove(*store, "ghost@x").ok());
  EXPECT_FALSE(saved("ghost@x"));
  EXPECT_EQ(index().entries.size(), 2u);
  EXPECT_EQ(error_of(as::account_vault_remove(*store, "  ")), "凭据或标识格式不合法");

  // Only the deletion of the vault item fails; other backend operations go on as usual.
  backend->before = [](const std::string& op, int) { return op == "vault_delete" ? std::optional(VaultError::VaultDelete) : std::nullopt; };
  EXPECT_EQ(error_of(as::account_vault_remove(*store, "a@x")), "账号库删除失败");
  // The item goes first and the entry second. In the other order a failed deletion would leave a
  // credential in the keychain that the list no longer shows.
  EXPECT_EQ(index().entries.size(), 2u) << "the entry stays while its item does";
}

// Clearing goes on past a failed deletion and keeps just the entries whose items are still there.
// The switch backup and the journal go only when every deletion has worked.
TEST_F(VaultCommands, ClearKeepsWhatCouldNotBeDeleted) {
  saved_login("a@x", "c1");
  saved_login("b@x", "c2");
  saved_login("c@x", "c3");
  keychain.outside_write("quelt.agy-switch-backup", "antigravity", "bk");
  ASSERT_TRUE(quelt_lib::core::atomic_write(store->journalPath, "{}").ok());
  int deletes = 0;
  // The deletions follow the index: the first, a@x, times out, the second, b@x, works and the
  // third, c@x, fails. The entries left are therefore a@x and c@x, and the error is that of the
  // third, not the timeout.
  backend->before = [&](const std::string& op, int) -> std::optional<VaultError> {
    if (op != "vault_delete") return std::nullopt;
    ++deletes;
    if (deletes == 1) return VaultError::KeychainTimeout;
    if (deletes == 3) return VaultError::VaultDelete;
    return std::nullopt;
  };
  EXPECT_EQ(error_of(as::account_vault_clear(*store)), "账号库删除失败") << "the last failure is the one told";
  std::vector<std::string> left;
  for (const auto& e : index().entries) left.push_back(e.email);
  EXPECT_EQ(left, (std::vector<std::string>{"a@x", "c@x"}));
  EXPECT_FALSE(saved("b@x"));
  EXPECT_TRUE(backup()) << "leftovers are not touched after a failed deletion";
  EXPECT_TRUE(journal_exists());

  backend->before = [](const std::string&, int) { return std::optional<VaultError>(); };
  // A pending warning blocks clearing, which would otherwise delete the backup and journal the
  // warning is about.
  store->set_recovery_warning(std::string("w"));
  EXPECT_EQ(error_of(as::account_vault_clear(*store)), "存在未处理的凭据恢复告警，请先处理告警");
  store->set_recovery_warning(std::nullopt);
  // With the warning gone a second run finishes the job: the two remaining items, the backup and
  // the journal all go.
  auto cleared = as::account_vault_clear(*store);
  ASSERT_TRUE(cleared.ok()) << cleared.error();
  EXPECT_TRUE(cleared->entries.empty());
  EXPECT_FALSE(saved("a@x"));
  EXPECT_FALSE(backup());
  EXPECT_FALSE(journal_exists());
  EXPECT_TRUE(std::filesystem::exists(store->vaultIndexPath)) << "an empty index, never no file";
  EXPECT_TRUE(as::account_vault_clear(*store).ok()) << "an empty vault clears";
}

TEST_F(VaultCommands, ResolveDiscardsLeftoversAndSettlesTheRecord) {
  // Even a confirmed call is refused while there is no warning to settle.
  EXPECT_EQ(error_of(as::account_vault_resolve_recovery(*store, true)), "当前没有需要处理的凭据恢复告警");
  store->set_recovery_warning(std::string("回滚未完成"));
  keychain.outside_write("quelt.agy-switch-backup", "antigravity", "bk");
  ASSERT_TRUE(quelt_lib::core::atomic_write(store->journalPath, "{}").ok());
  store->state.record = as::AccountSwitchRecord{};
  store->state.record->id = "sw";
  // The outcome that goes with the warning. A successful resolve clears it together with
  // vaultError.
  store->state.record->vaultOutcome = "rollback_failed";
  store->state.record->vaultError = "x";

  // The backup cannot be deleted, so the command must leave the warning and the outcome standing;
  // the user can then try again.
  backend->before = [](const std::string& op, int) { return op == "backup_delete" ? std::optional(VaultError::BackupDelete) : std::nullopt; };
  EXPECT_EQ(error_of(as::account_vault_resolve_recovery(*store, true)), "切换备份清理失败");
  EXPECT_EQ(store->recovery_warning(), "回滚未完成");
  EXPECT_EQ(record().vaultOutcome, "rollback_failed");
  // Counted after the failed attempt, so the one event expected below belongs to the successful
  // one.
  const size_t eventsBefore = events();

  backend->before = [](const std::string&, int) { return std::optional<VaultError>(); };
  auto list = as::account_vault_resolve_recovery(*store, true);
  ASSERT_TRUE(list.ok()) << list.error();
  EXPECT_FALSE(list->recovery);
  EXPECT_FALSE(backup());
  EXPECT_FALSE(journal_exists());
  EXPECT_FALSE(record().vaultOutcome);
  EXPECT_FALSE(record().vaultError);
  EXPECT_EQ(record().detail, "凭据恢复告警已由用户确认处理。");
  // The settled text must reach the file too, or a reload would bring back the old state.
  EXPECT_NE(file_text().find("凭据恢复告警已由用户确认处理。"), std::string::npos);
  EXPECT_EQ(events(), eventsBefore + 1);
  // rfind with position 0 tests for a prefix: the result is 0 only if the event starts with this
  // name.
  EXPECT_EQ(last_event().rfind("account-switch-state ", 0), 0u);

  // Another outcome is left as it is.
  store->set_recovery_warning(std::string("w"));
  // Only rollback_failed is settled by the acknowledgement. A switch that was rolled back properly
  // keeps that result, though the warning itself is resolved.
  record().vaultOutcome = "rolled_back";
  ASSERT_TRUE(as::account_vault_resolve_recovery(*store, true).ok());
  EXPECT_EQ(record().vaultOutcome, "rolled_back");
}

// Holds one save inside its question to agy, so the vault is busy for as long as the test needs.
// The second command must be refused at once and not wait, and reading the list must not depend on
// the flag.
TEST_F(VaultCommands, TwoCommandsAtOnceTheSecondIsTurnedAwayAndTheListStillAnswers) {
  saved_login("a@x", "c");
  set_native("cred");
  std::promise<void> entered, go;
  // A shared future can be copied, which the lambda needs because std::function only takes
  // copyable callables.
  auto wait = go.get_future().share();
  around.status = [&entered, wait]() {
    // A promise can be set only once, so this also relies on the save asking agy a single time.
    entered.set_value();
    wait.wait();
    return Result<std::string>("a@x");
  };
  std::thread first([&] { EXPECT_TRUE(as::account_vault_save_current(*store, true).ok()); });
  // From here on the first save has passed admission and holds the flag, so the next call is sure
  // to meet it.
  entered.get_future().wait();
  EXPECT_EQ(error_of(as::account_vault_remove(*store, "a@x")), "账号库操作进行中，请稍候");
  EXPECT_TRUE(as::account_vault_list(*store).ok());
  // Releases the save; joining afterwards makes its outcome and the flag final before they are
  // checked.
  go.set_value();
  first.join();
  EXPECT_FALSE(store->vaultBusy);
}

TEST(VaultTags, NormalizeTrimsAndDropsBlanks) {
  EXPECT_EQ(as::normalize_tags({" x", "\u3000", "y ", "x"}), (std::vector<std::string>{"x", "y", "x"}));
  EXPECT_TRUE(as::normalize_tags({}).empty());
}

}  // namespace
}  // namespace switch_test
