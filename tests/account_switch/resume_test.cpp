// Moving a switch on and ending it: resume, login-only confirmation, back to the source account,
// the hand-off summary, cancel (what becomes of the parked queue) and dismiss.
#include "account_switch/login_prepare.hpp"
#include "account_switch/resume.hpp"
#include "account_switch/switch_end.hpp"
#include "switch_fixture.hpp"

namespace switch_test {
namespace {

using S = AccountSwitchStage;

// The fixture adds two helpers to SwitchTest. handoff_in() puts a hand-off at a chosen stage, and
// resume_error() boils an answer down to one string, so that a refusal and a success can be
// compared in the same way.
class Resume : public SwitchTest {
 protected:
  // begin() runs first and only then is the stage overwritten, so the record and the "src"
  // recovery look as a real begin leaves them. The reference is to the store's own record: changes
  // made through it are seen by the calls under test.
  as::AccountSwitchRecord& handoff_in(S stage) {
    as::AccountSwitchRecord& r = begin(handoff("t@x.com"));
    r.stage = stage;
    return r;
  }
  // A success gives "ok", so one string comparison covers both outcomes. The call is not a dry
  // check: on success it has already moved the record to Resuming.
  std::string resume_error() {
    auto r = as::account_switch_prepare_resume(*store);
    return r.ok() ? std::string("ok") : r.error();
  }
};

TEST_F(Resume, PrepareResumeChecksInOrder) {
  EXPECT_EQ(resume_error(), as::kNoSwitch);
  begin(login_only("t@x.com"));
  // Two refusals apply at once here, login-only and vault switch. Getting kVaultSwitching proves
  // that the vault is checked first; clearing the flag brings out the other.
  record().vaultSwitchInFlight = true;
  EXPECT_EQ(resume_error(), as::kVaultSwitching);
  record().vaultSwitchInFlight = false;
  EXPECT_EQ(resume_error(), as::kResumeLoginOnly);

  // Each row starts from a hand-off in AwaitingLogin, applies change to it and names in running
  // the tabs that still have a session. want is an error text or "ok".
  struct Case {
    const char* name;
    std::function<void(as::AccountSwitchRecord&)> change;
    std::vector<std::string> running;
    std::string want;
  };
  const Case cases[] = {
      {"no source", [](auto& r) { r.source.reset(); }, {}, as::kResumeNoSource},
      {"probing", [](auto& r) { r.loginProbing = true; }, {}, as::kResumeProbing},
      {"a session runs", [](auto&) {}, {"other"}, as::kResumeSessionsRun},
      {"reuse, source runs", [](auto& r) { r.reusedExistingLogin = true; }, {"src"}, as::kResumeSessionsRun},
      {"reuse, another runs", [](auto& r) {
         // With a reused login only the source's own tab blocks: "src" running is refused in the
         // row above, while "other" running passes here. Without reuse, "other" is enough for a
         // refusal.
         r.reusedExistingLogin = true;
         r.stage = S::Resuming;
       }, {"other"}, "ok"},
      {"no target", [](auto& r) { r.targetAccount.clear(); }, {}, as::kResumeNoTarget},
      {"finished", [](auto& r) { r.stage = S::Canceled; }, {}, as::kResumeNoTarget},
      {"wrong stage", [](auto& r) { r.stage = S::AwaitingExits; }, {}, as::kResumeWrongStage},
      {"no login terminal bound", [](auto& r) { r.loginTerminalOpened = true; }, {}, as::kResumeLoginFirst},
      {"vault switched", [](auto& r) {
         // A vaultOutcome of "switched" takes the place of a bound login terminal. The row above
         // sets the same flag without it and gets kResumeLoginFirst.
         r.loginTerminalOpened = true;
         r.vaultOutcome = "switched";
       }, {}, "ok"},
      {"paused without login", [](auto& r) { r.stage = S::Paused; }, {}, as::kResumeLoginFirst},
      {"paused while resuming", [](auto& r) {
         // Paused alone is not enough, as the row above shows. A pause that came out of Resuming
         // may go on without a new login.
         r.stage = S::Paused;
         r.pausedFromStage = S::Resuming;
       }, {}, "ok"},
      {"login done", [](auto& r) {
         r.loginTerminalOpened = true;
         r.loginPtyGen = 4;
       }, {}, "ok"},
  };
  for (const Case& c : cases) {
    // An "ok" row leaves the record in Resuming, so the state is emptied before the next row
    // starts.
    store->state = {};
    handoff_in(S::AwaitingLogin);
    c.change(record());
    // Set for each row, even to an empty list, because resetting store->state does not touch
    // around.
    around.affected = c.running;
    EXPECT_EQ(resume_error(), c.want) << c.name;
    if (c.want == "ok") {
      EXPECT_EQ(record().stage, S::Resuming) << c.name;
      EXPECT_EQ(record().resumeTabId, "src");
      EXPECT_EQ(record().detail, as::kDetailResumeStarted);
    }
  }
}

TEST_F(Resume, ResumeClosesTheLoginTerminalOrMeetsAnotherLogin) {
  as::AccountSwitchRecord& r = handoff_in(S::IdentityUnverified);
  // Left over from an earlier attempt: an observed login and a resume terminal generation. A new
  // resume has to drop both.
  r.observedEmail = "x";
  r.resumePtyGen = 3;
  around.login = as::LoginTerminal{"login", 7};
  ASSERT_EQ(resume_error(), "ok");
  EXPECT_EQ(around.removed, std::vector<std::string>{"login"});
  // The condition is true as soon as either one is still set, so one check covers both.
  EXPECT_FALSE(record().observedEmail || record().resumePtyGen);

  // The first resume moved the record on to Resuming; it is set back by hand so that the second
  // call starts from the same stage.
  record().stage = S::IdentityUnverified;
  around.removed.clear();
  host("other@x.com", "statusline", 1);
  ASSERT_EQ(resume_error(), "ok");  // answered with the snapshot, not an error
  EXPECT_EQ(record().stage, S::IdentityMismatch);
  EXPECT_EQ(record().observedEmail, "other@x.com");
  EXPECT_EQ(record().detail,
            "当前实测本机登录为 other@x.com，与目标账号 t@x.com 不符；待发队列保持暂停，请在换登终端切换到目标账号。");
  // The login terminal has to survive a mismatch, since the detail text sends the user there to
  // switch to the target account.
  EXPECT_TRUE(around.removed.empty());
}

TEST_F(Resume, ConfirmLoginOnlyNeedsTheLoginTerminalsOwnProof) {
  struct Case {
    const char* name;
    std::string target;
    std::optional<as::HostAccount> host;
    S to;
    std::string detail;
  };
  const Case cases[] = {
      {"no proof", "t@x.com", std::nullopt, S::IdentityUnverified, as::kDetailConfirmUnproven},
      {"an earlier login terminal", "t@x.com", as::HostAccount{"t@x.com", true, "login", 6, 1, "statusline"},
       S::IdentityUnverified, as::kDetailConfirmUnproven},
      {"proven target", "t@x.com", as::HostAccount{"T@x.com", true, "login", 7, 1, "statusline"}, S::Completed,
       "本机 agy 登录已核验为 T@x.com，后续新建会话将使用该账号。"},
      {"proven, empty target", "", as::HostAccount{"a@x.com", true, "login", 7, 1, "cli_status"}, S::Completed,
       "本机 agy 登录已核验为 a@x.com，后续新建会话将使用该账号。"},
      {"proven other", "t@x.com", as::HostAccount{"o@x.com", true, "login", 7, 1, "statusline"},
       S::IdentityMismatch, "当前实测登录身份为 o@x.com，与目标账号 t@x.com 不符，请继续在官方换登终端切换。"},
  };
  for (const Case& c : cases) {
    store->state = {};
    begin(login_only(c.target)).stage = S::AwaitingLogin;
    record().loginTabId = "login";
    record().loginPtyGen = 7;
    store->state.hostAccount = c.host;
    // Every row answers ok, the unproven and mismatched ones too: the result is told by stage and
    // detail, not by an error.
    ASSERT_TRUE(as::account_switch_confirm_login_only(*store).ok()) << c.name;
    EXPECT_EQ(record().stage, c.to) << c.name;
    EXPECT_EQ(record().detail, c.detail) << c.name;
  }
  EXPECT_TRUE(as::account_switch_confirm_login_only(*store).ok());  // completed: the snapshot again
  record().stage = S::Resuming;
  EXPECT_EQ(as::account_switch_confirm_login_only(*store).error(), as::kConfirmLoginFirst);
  // The login-only record is dropped first. A hand-off is then refused even in AwaitingLogin, a
  // stage in which a login-only switch can be confirmed.
  store->state = {};
  handoff_in(S::AwaitingLogin);
  EXPECT_EQ(as::account_switch_confirm_login_only(*store).error(), as::kConfirmHandoff);
}

TEST_F(Resume, BackToSourceTurnsTheHandoffAround) {
  EXPECT_EQ(as::account_switch_back_to_source(*store, std::nullopt).error(), as::kBackNoRecord);
  handoff_in(S::Resuming);
  EXPECT_EQ(as::account_switch_back_to_source(*store, std::nullopt).error(), as::kBackWrongStage);
  // Set by hand: turning back is refused while Resuming but open from SessionInaccessible.
  record().stage = S::SessionInaccessible;
  // The typed account is trimmed before it is judged, so two spaces count as none given, and no
  // source account is known yet to fall back on.
  EXPECT_EQ(as::account_switch_back_to_source(*store, "  ").error(), as::kBackNoAccount);

  ASSERT_TRUE(as::account_switch_back_to_source(*store, "  me@x.com ").ok());
  EXPECT_EQ(record().targetAccount, "me@x.com");
  // The parked queue's recovery has to name the new target as well, or it would disagree with the
  // record.
  EXPECT_EQ(store->state.recoveries.at("src").targetAccount, "me@x.com");
  // No tab is affected yet, so the switch goes straight to the login step. With "t1" affected,
  // further down, the same call stops at AwaitingExits first.
  EXPECT_EQ(record().stage, S::AwaitingLogin);
  EXPECT_EQ(record().detail, as::kDetailBackLogin);
  EXPECT_FALSE(record().loginTabId);
  EXPECT_TRUE(record().queuePaused);

  record().stage = S::SessionInaccessible;
  record().source->sourceAccount = "seen@x.com";
  around.affected = {"t1"};
  ASSERT_TRUE(as::account_switch_back_to_source(*store, "typed@x.com").ok());
  EXPECT_EQ(record().targetAccount, "seen@x.com");
  EXPECT_EQ(record().stage, S::AwaitingExits);
  EXPECT_EQ(record().detail, as::kDetailBackExits);
}

TEST_F(SwitchTest, HandoffSummaryLines) {
  as::AccountSwitchSource s;
  s.title = "修复";
  s.sessionId = "c1";
  s.projectPath = "/p";
  EXPECT_EQ(as::handoff_summary(s),
            "接续原会话任务：修复\n原会话 ID：c1\n工作目录：/p\n\n请结合当前工作区代码与上述上下文继续推进。");
  // Once there is a worktree, its path replaces /p in the working directory line instead of being
  // added to it.
  s.worktreePath = "/w";
  s.worktreeBranch = "b";
  s.inFlightText = "  在途  ";
  s.inFlightItems = {"i1"};
  // Queue items are numbered from 1, and the sendAt of q2 does not show in the text.
  s.queuedItems = {{"q1", std::nullopt}, {"q2", 5}};
  EXPECT_EQ(as::handoff_summary(s),
            "接续原会话任务：修复\n原会话 ID：c1\n工作目录：/w\nGit Worktree 分支：b\n"
            "\n切换前在途未确认消息（请核对是否需要重发）：\n  在途  \n"
            "\n在途未确认消息（不会自动重发）：\ni1\n"
            "\n原待发队列（共 2 条）：\n1. q1\n2. q2\n"
            "\n请结合当前工作区代码与上述上下文继续推进。");
  // Text of blanks only counts as none and its section goes away, although real text is printed
  // with its outer blanks kept.
  s.inFlightText = "   ";
  // A branch that is set but empty is treated like one that is not set.
  s.worktreeBranch = "";
  EXPECT_EQ(as::handoff_summary(s).find("切换前"), std::string::npos);
  EXPECT_EQ(as::handoff_summary(s).find("Git Worktree"), std::string::npos);
}

TEST_F(Resume, HandoffNewSessionEndsTheSwitchOrPutsItBack) {
  EXPECT_EQ(as::account_switch_handoff_new_session(*store).error(), as::kHandoffNoRecord);
  handoff_in(S::Resuming);
  EXPECT_EQ(as::account_switch_handoff_new_session(*store).error(), as::kHandoffWrongStage);
  record().stage = S::SessionInaccessible;
  // With the file unwritable the call has to fail and put both the record's stage and the
  // recovery's pause reason back.
  break_file();
  EXPECT_FALSE(as::account_switch_handoff_new_session(*store).ok());
  EXPECT_EQ(record().stage, S::SessionInaccessible);
  EXPECT_EQ(store->state.recoveries.at("src").pauseReason, PauseReason::Switching);
  // The right path again, so the same call can now go through from the stage that was put back.
  store->switchPath = dir / "account-switch.json";
  auto reply = as::account_switch_handoff_new_session(*store);
  ASSERT_TRUE(reply.ok());
  EXPECT_TRUE(reply->summary.starts_with("接续原会话任务：任务\n原会话 ID：conv-1"));
  EXPECT_EQ(record().stage, S::Completed);
  EXPECT_EQ(store->state.recoveries.at("src").pauseReason, PauseReason::NewSession);
}

TEST_F(Resume, CancelDecidesWhatBecomesOfTheQueue) {
  // prior is the pause reason of an older recovery on the same tab. longText says whether cancel
  // has to warn that the login may have changed, in the detail as well as in the flag. reason is
  // what the recovery holds afterwards.
  struct Case {
    const char* name;
    AccountSwitchMode mode;
    S stage;
    std::function<void(as::AccountSwitchRecord&)> change;
    std::optional<PauseReason> prior;
    bool longText, queuePaused;
    std::optional<PauseReason> reason;
  };
  const auto H = AccountSwitchMode::Handoff;
  // An opened login terminal, a finished logout, a started resume or a pause after a restart means
  // the login may have changed; a hand-off then keeps its queue paused. Otherwise the queue gets
  // back the reason it had before: Restart stays Restart, none becomes none. An earlier reason
  // also wins over Canceled, as the last row shows.
  const Case cases[] = {
      {"right after begin", H, S::AwaitingExits, [](auto&) {}, std::nullopt, false, false, std::nullopt},
      {"after begin, paused for restart before", H, S::AwaitingExits, [](auto&) {}, PauseReason::Restart, false, false,
       PauseReason::Restart},
      {"login terminal opened", H, S::AwaitingLogin, [](auto& r) { r.loginTerminalOpened = true; }, std::nullopt, true,
       true, PauseReason::Canceled},
      {"login only, unverified", AccountSwitchMode::LoginOnly, S::IdentityUnverified, [](auto&) {}, std::nullopt, true,
       false, std::nullopt},
      {"paused after a restart", H, S::Paused, [](auto&) {}, std::nullopt, true, true, PauseReason::Canceled},
      {"reused, resume not started", H, S::Resuming, [](auto& r) { r.reusedExistingLogin = true; }, std::nullopt,
       false, false, std::nullopt},
      {"resume started", H, S::Resuming, [](auto& r) { r.resumePtyGen = 4; }, std::nullopt, true, true,
       PauseReason::Canceled},
      {"logout done, paused before", H, S::AwaitingLogin, [](auto& r) { r.logoutDone = true; }, PauseReason::Restart,
       true, true, PauseReason::Restart},
  };
  for (const Case& c : cases) {
    store->state = {};
    // Planted before begin(), so that begin() meets a recovery that is already there for the tab.
    if (c.prior) store->state.recoveries["src"] = {"old", source("src"), "", c.prior};
    begin(c.mode == H ? handoff("t@x.com") : login_only("t@x.com"));
    record().stage = c.stage;
    // Set in every row, to see that cancel ends the probing whatever the stage was.
    record().loginProbing = true;
    c.change(record());
    ASSERT_TRUE(as::account_switch_cancel(*store).ok()) << c.name;
    const as::AccountSwitchRecord& r = record();
    EXPECT_EQ(r.stage, S::Canceled) << c.name;
    EXPECT_FALSE(r.loginProbing);
    EXPECT_EQ(r.detail, c.longText ? as::kDetailCanceledMayHaveChanged : as::kDetailCanceledUntouched) << c.name;
    EXPECT_EQ(r.loginMayHaveChanged, c.longText) << c.name;
    EXPECT_EQ(r.queuePaused, c.queuePaused) << c.name;
    // Only hand-off rows read the recovery; at() would throw if the tab had none.
    if (c.mode == H) {
      EXPECT_EQ(store->state.recoveries.at("src").pauseReason, c.reason) << c.name;
    }
  }
}

TEST_F(Resume, CancelGuardsAndWrites) {
  ASSERT_TRUE(as::account_switch_cancel(*store).ok());  // no record: the file is written
  EXPECT_TRUE(std::filesystem::exists(store->switchPath));
  begin(handoff("t@x.com"));
  store->state.logoutRunning = true;
  EXPECT_EQ(as::account_switch_cancel(*store).error(), as::kCancelDuringLogout);
  // Each guard's flag is cleared before the next is tried, so every refusal has a single possible
  // cause.
  store->state.logoutRunning = false;
  record().vaultSwitchInFlight = true;
  EXPECT_EQ(as::account_switch_cancel(*store).error(), as::kVaultSwitching);
  record().vaultSwitchInFlight = false;

  break_file();
  EXPECT_FALSE(as::account_switch_cancel(*store).ok());
  // AwaitingLogin is where begin() left the switch; the failed write has to bring back that stage
  // and the Switching reason.
  EXPECT_EQ(record().stage, S::AwaitingLogin);
  EXPECT_EQ(store->state.recoveries.at("src").pauseReason, PauseReason::Switching);

  record().stage = S::Completed;
  // The file is still broken at this point, so the ok below also shows that canceling a finished
  // switch attempts no write. Exactly one event is added.
  const size_t before = events();
  EXPECT_TRUE(as::account_switch_cancel(*store).ok());  // finished: nothing written, the snapshot sent
  EXPECT_EQ(events(), before + 1);
}

TEST_F(Resume, DismissKeepsTheRecoveries) {
  ASSERT_TRUE(as::account_switch_dismiss(*store).ok());
  // The opened login terminal makes the cancel below keep the queue paused with the reason
  // Canceled, and that recovery is what dismiss must leave in place.
  handoff_in(S::AwaitingLogin).loginTerminalOpened = true;
  EXPECT_EQ(as::account_switch_dismiss(*store).error(), as::kDismissUnfinished);
  ASSERT_TRUE(as::account_switch_cancel(*store).ok());
  ASSERT_TRUE(as::account_switch_dismiss(*store).ok());
  // Only the record goes. The recovery stays in memory, in the file and in the event's
  // pausedTabIds, so the tab is still shown as paused.
  EXPECT_FALSE(store->state.record);
  EXPECT_EQ(store->state.recoveries.at("src").pauseReason, PauseReason::Canceled);
  EXPECT_NE(file_text().find("\"record\": null"), std::string::npos);
  EXPECT_NE(file_text().find("\"pauseReason\": \"canceled\""), std::string::npos);
  EXPECT_NE(last_event().find("\"pausedTabIds\":[\"src\"]"), std::string::npos);
}

}  // namespace
}  // namespace switch_test
