// Getting the login terminal ready: one logout per switch and none while it runs elsewhere,
// refusals while sessions run, the terminal already open, the logout's failure text; and the
// refresh of the host account from agy's answer.
#include <condition_variable>
#include <thread>

#include "account_switch/login_prepare.hpp"
#include "switch_fixture.hpp"

namespace switch_test {
namespace {

using S = AccountSwitchStage;

class PrepareLogin : public SwitchTest {
 protected:
  // The candidate is the tab to bind when no login terminal is open yet. The reply names the tab
  // to use, which may be another one.
  quelt_lib::core::Result<as::PrepareLoginReply> prepare(const std::string& candidate = "new-tab") {
    return as::account_switch_prepare_login(*store, candidate);
  }
};

TEST_F(PrepareLogin, FirstCallLogsOutOnceThenBindsTheCandidate) {
  begin(handoff("t@x.com"));
  host("old@x.com", "statusline", 1);
  auto reply = prepare();
  ASSERT_TRUE(reply.ok()) << reply.error();
  // The logout runs once per switch. Its success is kept in logoutDone, which the second call
  // below finds set.
  EXPECT_EQ(around.logouts, 1);
  EXPECT_EQ(reply->tabId, "new-tab");
  const as::AccountSwitchRecord& r = record();
  EXPECT_EQ(r.stage, S::AwaitingLogin);
  EXPECT_TRUE(r.logoutDone && r.loginMayHaveChanged && r.loginTerminalOpened && r.queuePaused);
  EXPECT_EQ(r.loginTabId, "new-tab");
  // The tab is only a candidate so far. No terminal has started in it, so there is no generation
  // to bind.
  EXPECT_FALSE(r.loginPtyGen);
  EXPECT_EQ(r.detail, as::kDetailOpeningLogin);
  // The logout ended the login this account described, so keeping it would let a later switch
  // reuse a login that is gone.
  EXPECT_FALSE(store->state.hostAccount);
  EXPECT_FALSE(store->state.logoutRunning);
  // The logout's own snapshot, then the binding's.
  EXPECT_EQ(events(), 3u);

  auto again = prepare("newer-tab");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(around.logouts, 1);
  // A later call replaces the candidate, so a tab that never opened does not block the switch.
  EXPECT_EQ(record().loginTabId, "newer-tab");
}

TEST_F(PrepareLogin, AnOpenLoginTerminalIsFocusedWithoutLogout) {
  begin(login_only(""));
  // With a login terminal already open the candidate is ignored. The reply and the record take
  // that terminal's tab and its generation 42, and no logout disturbs a login under way there.
  around.login = as::LoginTerminal{"login-tab", 42};
  auto reply = prepare();
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(around.logouts, 0);
  EXPECT_EQ(reply->tabId, "login-tab");
  EXPECT_EQ(record().loginPtyGen, 42u);
  EXPECT_EQ(record().detail, as::kDetailFocusingLogin);
}

TEST_F(PrepareLogin, RunningSessionsSendTheSwitchBackToWaiting) {
  begin(handoff("t@x.com"));
  record().stage = S::IdentityMismatch;
  around.affected = {"t1"};
  const size_t before = events();
  // The call is refused and yet changes the record: the stage goes back to AwaitingExits with the
  // number of sessions still running.
  EXPECT_EQ(prepare().error(), as::kSessionsStillRun);
  EXPECT_EQ(around.logouts, 0);
  EXPECT_EQ(record().stage, S::AwaitingExits);
  EXPECT_EQ(record().detail, "仍有 1 个本机 agy 会话在运行，请先退出受影响会话后再打开官方换登终端。");
  // No event is sent for this change; it shows in the switch file and in the call's error.
  EXPECT_EQ(events(), before);
  EXPECT_NE(file_text().find("awaiting_exits"), std::string::npos);
}

TEST_F(PrepareLogin, AMismatchGoesToLoginWithTheObservationsCleared) {
  begin(handoff("t@x.com"));
  as::AccountSwitchRecord& r = record();
  r.stage = S::IdentityMismatch;
  r.loginPtyGen = 3;  // a login terminal was bound before: no second logout
  // Left from the failed attempt. If they stayed, the next check could take the old address or
  // session for the new login's.
  r.observedEmail = "o@x.com";
  r.observedSessionId = "x";
  r.observedState = "idle";
  r.resumePtyGen = 9;
  ASSERT_TRUE(prepare().ok());
  EXPECT_EQ(around.logouts, 0);
  EXPECT_EQ(record().stage, S::AwaitingLogin);
  EXPECT_FALSE(record().observedEmail || record().observedSessionId || record().observedState || record().resumePtyGen);
}

TEST_F(PrepareLogin, RefusalsInTheirOrder) {
  EXPECT_EQ(prepare().error(), as::kNoSwitch);
  store->state.logoutRunning = true;
  // There is still no record at this point, so a running logout is checked before the missing
  // switch.
  EXPECT_EQ(prepare().error(), as::kLogoutRunning);
  begin(login_only(""));
  EXPECT_EQ(prepare().error(), as::kLogoutRunning);
  store->state.logoutRunning = false;
  record().loginProbing = true;
  EXPECT_EQ(prepare().error(), as::kLoginProbing);
  record().vaultSwitchInFlight = true;
  // loginProbing is still set, so the vault switch is reported ahead of the probe.
  EXPECT_EQ(prepare().error(), as::kVaultSwitching);
  record().vaultSwitchInFlight = false;
  record().stage = S::Completed;
  // Probing is still set here as well, and the finished stage is reported before it.
  EXPECT_EQ(prepare().error(), as::kSwitchFinished);
}

TEST_F(PrepareLogin, ASecondCallDuringTheLogoutIsTurnedAway) {
  begin(login_only(""));
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, release = false;
  // Holds the logout open until the test releases it, so the second call is certain to fall inside
  // it.
  around.logout = [&] {
    std::unique_lock lock(mu);
    inside = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return std::optional<std::string>();
  };
  std::thread first([&] { EXPECT_TRUE(prepare().ok()); });
  {
    std::unique_lock lock(mu);
    // Without this wait the second call could run before the first has started its logout, and
    // would then log out itself.
    cv.wait(lock, [&] { return inside; });
  }
  // The store is free while agy runs.
  EXPECT_TRUE(store->mu.try_lock());
  store->mu.unlock();
  // The refusal comes at once; the second call does not wait for the first logout to finish.
  EXPECT_EQ(prepare().error(), as::kLogoutRunning);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  first.join();
  EXPECT_EQ(around.logouts, 1);
}

TEST_F(PrepareLogin, AFailedLogoutKeepsTheStageAndCanBeRetried) {
  begin(login_only(""));
  around.logout = [] { return std::optional<std::string>("agy logout 退出码 1：boom"); };
  const std::string want = "退出本机 agy 登录失败：agy logout 退出码 1：boom。事务仍停留在原阶段，未打开换登终端，可重试。";
  EXPECT_EQ(prepare().error(), want);
  EXPECT_EQ(record().detail, want);
  EXPECT_EQ(record().stage, S::AwaitingLogin);
  // logoutDone stays unset after a failure, so the next call runs the logout again and the count
  // reaches 2.
  EXPECT_FALSE(record().logoutDone);
  EXPECT_FALSE(record().loginTabId);
  // Stays set even though the logout failed, because a command that ended in an error may still
  // have changed the login.
  EXPECT_TRUE(record().loginMayHaveChanged);
  around.logout = [] { return std::optional<std::string>(); };
  EXPECT_TRUE(prepare().ok());
  EXPECT_EQ(around.logouts, 2);
}

TEST_F(PrepareLogin, ARecordReplacedDuringTheLogoutIsLeftAlone) {
  begin(login_only(""));
  // The callback takes the store's mutex, so it would deadlock if prepare held that lock while agy
  // runs. The new id stands for a switch begun meanwhile.
  around.logout = [&] {
    std::lock_guard lock(store->mu);
    store->state.record->id = "another";
    return std::optional<std::string>();
  };
  ASSERT_TRUE(prepare().ok());
  // The result belongs to the record that started the logout. It is found again by its id, and
  // another record must not be marked as logged out.
  EXPECT_FALSE(record().logoutDone);
}

TEST_F(PrepareLogin, AWriteFailureAtTheBindingAnswersWithItsText) {
  begin(login_only(""));
  // Skips the logout, so the only write left to fail is the one for the binding.
  record().logoutDone = true;
  break_file();
  const size_t before = events();
  auto reply = prepare();
  ASSERT_FALSE(reply.ok());
  // Serializing the same broken store directly gives the expected text, so the test does not
  // depend on the system's wording.
  EXPECT_EQ(reply.error(), as::serialize_account_switch_file(*store).error());
  EXPECT_EQ(record().loginTabId, "new-tab");  // kept in memory
  // A change that was not saved is not announced.
  EXPECT_EQ(events(), before);
}

TEST_F(SwitchTest, RefreshReplacesOrKeepsTheHostAccount) {
  struct Case {
    const char* name;
    std::optional<as::HostAccount> before;
    quelt_lib::core::Result<std::string> answer;
    std::optional<std::string> source;  // of the host account after, none when cleared
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"nothing seen, agy answers", std::nullopt, std::string("A@x.com"), "cli_status", std::nullopt},
      {"the same login from a status line stays", as::HostAccount{"a@x.com", true, "t1", 3, 5, "statusline"},
       std::string("A@X.com"), "statusline", std::nullopt},
      {"a check that fails drops a cli login", as::HostAccount{"a@x.com", true, {}, {}, 5, "cli_status"},
       quelt_lib::core::fail("官方命令没有输出，无法确认"), std::nullopt, "官方命令没有输出，无法确认"},
      {"a check that fails keeps a status line", as::HostAccount{"a@x.com", true, "t1", 3, 5, "statusline"},
       quelt_lib::core::fail("x"), "statusline", "x"},
  };
  for (const Case& c : cases) {
    store->state.hostAccount = c.before;
    around.status = [&] { return c.answer; };
    as::RefreshLoginReply reply = as::account_switch_refresh_login_status(*store);
    EXPECT_EQ(reply.error, c.error) << c.name;
    EXPECT_EQ(store->state.hostAccount ? store->state.hostAccount->source : std::nullopt, c.source) << c.name;
    // The flag is released after failed checks too; otherwise a single failure would block later
    // refreshes.
    EXPECT_FALSE(store->statusCheckRunning.load());
  }
  EXPECT_EQ(store->state.hostAccount->tabId, "t1");
}

TEST_F(SwitchTest, RefreshWhileAnotherRunsOrDuringAVaultSwitch) {
  // Set by hand, as if another refresh were under way.
  store->statusCheckRunning = true;
  const size_t before = events();
  EXPECT_EQ(as::account_switch_refresh_login_status(*store).error, as::kRefreshRunning);
  store->statusCheckRunning = false;
  begin(login_only(""));
  record().vaultSwitchInFlight = true;
  EXPECT_EQ(as::account_switch_refresh_login_status(*store).error, "正在切换账号，请稍候。");
  // Both refusals come before agy is started.
  EXPECT_EQ(around.statusRuns, 0);
  EXPECT_EQ(events(), before + 1);  // only the begin's
}

TEST_F(SwitchTest, ALoginSeenDuringTheRefreshWins) {
  // Plays a status line that arrives while agy is still answering. It locks the store, so the
  // refresh must not hold the lock during the command.
  around.status = [&] {
    std::lock_guard lock(store->mu);
    store->state.hostAccount = as::HostAccount{"line@x.com", true, "t1", 3, 5, "statusline"};
    store->state.hostGeneration += 1;
    return quelt_lib::core::Result<std::string>("cli@x.com");
  };
  (void)as::account_switch_refresh_login_status(*store);
  EXPECT_EQ(store->state.hostAccount->email, "line@x.com");
}

}  // namespace
}  // namespace switch_test
