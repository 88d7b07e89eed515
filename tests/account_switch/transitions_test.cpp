// The reactions of a switch to terminal exits, agy's own login check and status lines, row by row
// of the stage transitions, with stale generations, untracked tabs and late answers.
#include <condition_variable>
#include <thread>

#include "account_switch/identity.hpp"
#include "account_switch/pty_exit.hpp"
#include "account_switch/switch_end.hpp"
#include "switch_fixture.hpp"

namespace switch_test {
namespace {

using S = AccountSwitchStage;

// Puts a switch into any stage by hand, fires one outside event at it and looks at the stage, text
// and pauses that result. The given, login_terminal and resume_terminal helpers write the store's
// state directly; exit, line and verify then call the code under test. A tab's event counts only
// with the generation held in trackedTabs, so the terminal helpers write that number both there
// and into the record.
class Transitions : public SwitchTest {
 protected:
  // A switch to t@x.com; a hand-off continues "src" (session conv-1).
  as::AccountSwitchRecord& given(AccountSwitchMode mode, S stage) {
    // The record is assembled here instead of going through account_switch_begin, so a row can
    // start in a late stage without playing the earlier ones. Nothing is written to the file by
    // this.
    as::AccountSwitchRecord r;
    r.id = "sw";
    r.mode = mode;
    r.stage = stage;
    r.targetAccount = "t@x.com";
    if (mode == AccountSwitchMode::Handoff) {
      r.source = source("src");
      r.queuePaused = true;
      // The recovery carries the same id as the record and the pause reason Switching. Completing
      // the switch has to lift this pause as well as the record's own queuePaused.
      store->state.recoveries["src"] = {"sw", *r.source, "t@x.com", PauseReason::Switching};
    }
    store->state.record = r;
    return record();
  }
  // Without an exit code the terminal counts as still running; with one it has ended but stays
  // tracked, which is the state in which the login check is made.
  void login_terminal(uint64_t gen, std::optional<uint32_t> exitCode = std::nullopt) {
    record().loginTabId = "login";
    record().loginPtyGen = gen;
    record().loginExitCode = exitCode;
    record().loginTerminalOpened = true;
    store->state.trackedTabs["login"] = gen;
  }
  // The hand-off resumes in the source's own tab, so only the generation tells the new process
  // from the one that ran there before.
  void resume_terminal(uint64_t gen) {
    record().resumeTabId = "src";
    record().resumePtyGen = gen;
    store->state.trackedTabs["src"] = gen;
  }
  // The running list holds the terminals that are still alive after this exit; an empty one means
  // that this was the last.
  void exit(const std::string& tab, uint64_t gen, uint32_t code, std::vector<std::string> running = {}) {
    as::account_switch_on_pty_exit(running, *store, tab, gen, code);
  }
  // An argument left as nullopt is a signal the line did not carry. With fromStatusLine false the
  // same values come in as a hook post, whose e-mail is not taken as proof of identity.
  std::optional<as::AccountSwitchSnapshot> line(const std::string& tab, uint64_t gen, std::optional<std::string> session,
                                                std::optional<std::string> state, std::optional<std::string> email,
                                                bool fromStatusLine = true) {
    return as::verify_switch_identity_from_statusline(*store, tab, gen, session, state, email, fromStatusLine);
  }
  // Runs the check on the calling thread, so its result is in place on return. Only the
  // late-answer test puts it on a thread of its own.
  void verify(const std::string& tab, uint64_t gen) { as::verify_login_thread(*store, tab, gen); }
};

TEST_F(Transitions, EveryRowOfTheTable) {
  using Fn = std::function<void()>;
  // Each row runs given, setup, event and check in that order. The setup works on the record that
  // given has just made, so it cannot run earlier.
  struct Row {
    const char* name;
    AccountSwitchMode mode;
    S from;
    Fn setup, event;
    S to;
    std::string detail;  // "" leaves the text unchecked
    Fn check = [] {};
  };
  const auto H = AccountSwitchMode::Handoff;
  const auto L = AccountSwitchMode::LoginOnly;
  // Captures the e-mail by value, because the inner lambda is called long after the argument is
  // gone.
  auto ok = [](std::string email) { return [email] { return quelt_lib::core::Result<std::string>(email); }; };
  const Row rows[] = {
      {"affected exit, others run", L, S::AwaitingExits, [&] { store->state.trackedTabs["t1"] = 3; },
       [&] { exit("t1", 3, 0, {"t2"}); }, S::AwaitingExits, "等待剩余 1 个受共享登录影响的本机 agy 会话退出。"},
      {"affected exit, none left", L, S::AwaitingExits, [&] { store->state.trackedTabs["t1"] = 3; },
       [&] { exit("t1", 3, 0); }, S::AwaitingLogin, as::kDetailAllExited},
      {"reuse: another exit while the source runs", H, S::AwaitingExits,
       [&] {
         // With a reused login only the source has to end. Here t2 exits while src is still in the
         // running list, so the switch keeps waiting.
         record().reusedExistingLogin = true;
         store->state.trackedTabs["t2"] = 4;
       },
       [&] { exit("t2", 4, 0, {"src"}); }, S::AwaitingExits, ""},
      {"reuse: the source exits", H, S::AwaitingExits,
       [&] {
         // The reverse case: src exits while t2 still runs, and the switch goes straight to
         // Resuming without a login step.
         record().reusedExistingLogin = true;
         store->state.trackedTabs["src"] = 4;
       },
       [&] { exit("src", 4, 0, {"t2"}); }, S::Resuming, as::kDetailReuseResume,
       [&] {
         // The tab to resume is known at this point, but its generation stays empty because no new
         // process has been attached to it yet.
         EXPECT_EQ(record().resumeTabId, "src");
         EXPECT_FALSE(record().resumePtyGen);
       }},
      {"login terminal ends with 130", L, S::AwaitingLogin, [&] { login_terminal(7); }, [&] { exit("login", 7, 130); },
       S::AwaitingLogin, "官方登录进程以退出码 130 结束，未推进。可重新打开换登终端重试，不会再次登出已保存的登录。",
       [&] { EXPECT_EQ(record().loginExitCode, 130u); }},
      {"login terminal ends with 0", L, S::AwaitingLogin, [&] { login_terminal(7); }, [&] { exit("login", 7, 0); },
       S::AwaitingLogin, as::kDetailLoginEnded},
      {"check gives the target (login only)", L, S::AwaitingLogin,
       [&] {
         login_terminal(7, 0);
         around.status = ok("T@x.com");
       },
       [&] { verify("login", 7); }, S::Completed,
       "已用官方命令 agy login --status 核验本机登录为 T@x.com，后续新建会话将使用该账号。",
       [&] {
         // The host account remembers that the official command supplied it and for which terminal
         // generation, and the probing flag is down again once the answer is in.
         EXPECT_EQ(store->state.hostAccount->source, "cli_status");
         EXPECT_EQ(store->state.hostAccount->ptyGen, 7u);
         EXPECT_FALSE(record().loginProbing);
       }},
      {"check gives the target (hand-off)", H, S::AwaitingLogin,
       [&] {
         // The same answer that completes a login-only switch leaves a hand-off in AwaitingLogin,
         // since the resumed session still has to prove itself.
         login_terminal(7, 0);
         around.status = ok("t@x.com");
       },
       [&] { verify("login", 7); }, S::AwaitingLogin,
       "官方命令已核验本机登录为目标账号 t@x.com。点「恢复原会话」继续；恢复后仍需新进程自己的 statusLine 邮箱、原会话 ID 与输入就绪三项信号都通过，待发队列才会恢复发送。"},
      {"check gives another e-mail", H, S::AwaitingLogin,
       [&] {
         // A wrong account is a definite answer, so it leads to IdentityMismatch, unlike a failed
         // check, which leads to IdentityUnverified.
         login_terminal(7, 0);
         around.status = ok("o@x.com");
       },
       [&] { verify("login", 7); }, S::IdentityMismatch,
       "官方命令核验的本机登录为 o@x.com，与目标账号 t@x.com 不符；待发队列保持暂停，请重新打开换登终端登录目标账号。",
       [&] { EXPECT_EQ(record().observedEmail, "o@x.com"); }},
      {"check fails", H, S::AwaitingLogin,
       [&] {
         login_terminal(7, 0);
         // An account known from an earlier check. The failed one must remove it, because after it
         // nobody can say who is logged in.
         host("old@x.com", "cli_status", 1);
         around.status = [] { return quelt_lib::core::Result<std::string>(quelt_lib::core::fail("官方命令没有输出，无法确认")); };
       },
       [&] { verify("login", 7); }, S::IdentityUnverified,
       "身份未确认：官方命令未能确认当前登录（官方命令没有输出，无法确认）。可重新打开换登终端重试或点「刷新登录状态」；待发队列保持暂停。",
       [&] {
         // Neither the old account nor a guessed e-mail survives; an unconfirmed login is shown as
         // unknown.
         EXPECT_FALSE(store->state.hostAccount);
         EXPECT_FALSE(record().observedEmail);
       }},
      {"login terminal's line with the target (login only)", L, S::AwaitingLogin, [&] { login_terminal(7); },
       [&] { line("login", 7, std::nullopt, std::nullopt, " T@x.com "); }, S::Completed,
       "已核验官方换登终端登录为目标账号 T@x.com，后续新建会话将直接复用该登录。",
       [&] { EXPECT_EQ(store->state.tabEmails.at("login"), "T@x.com"); }},
      {"login terminal's line with the target (hand-off)", H, S::AwaitingLogin, [&] { login_terminal(7); },
       [&] { line("login", 7, std::nullopt, std::nullopt, "t@x.com"); }, S::AwaitingLogin,
       "换登终端已实测登录身份为 t@x.com，可执行 /exit 或点击下一步继续。"},
      {"login terminal's line with another e-mail", L, S::AwaitingLogin, [&] { login_terminal(7); },
       [&] { line("login", 7, std::nullopt, std::nullopt, "o@x.com"); }, S::AwaitingLogin, "",
       [&] { EXPECT_EQ(record().observedEmail, "o@x.com"); }},
      {"resume terminal exits with 0", H, S::Resuming, [&] { resume_terminal(9); }, [&] { exit("src", 9, 0); },
       S::SessionInaccessible,
       "恢复进程在确认原会话可访问前结束（终端退出码 0）。目标账号可能无法访问原会话历史；原输出与待发队列已保留，可选择回原账号登录继续或核对交接摘要开启新会话。",
       [&] { EXPECT_EQ(record().resumeExitCode, 0u); }},
      {"resume terminal exits while unverified", H, S::IdentityUnverified, [&] { resume_terminal(9); },
       [&] { exit("src", 9, 2); }, S::SessionInaccessible, ""},
      {"resume reports another session", H, S::Resuming, [&] { resume_terminal(9); },
       [&] { line("src", 9, "conv-2", "idle", "t@x.com"); }, S::SessionInaccessible,
       "恢复会话返回的会话 ID（conv-2）与原会话（conv-1）不一致，目标账号无法访问原历史；待发队列保持暂停。"},
      {"resume reports another e-mail", H, S::IdentityUnverified, [&] { resume_terminal(9); },
       [&] { line("src", 9, std::nullopt, std::nullopt, "o@x.com"); }, S::IdentityMismatch,
       "恢复会话实测登录身份为 o@x.com，与目标账号 t@x.com 不符；待发队列保持暂停。"},
      {"resume ready without e-mail", H, S::Resuming, [&] { resume_terminal(9); },
       [&] { line("src", 9, "conv-1", "idle", std::nullopt); }, S::IdentityUnverified, as::kDetailResumeNoEmail},
      {"hook post ready without e-mail stays", H, S::Resuming, [&] { resume_terminal(9); },
       [&] { line("src", 9, "conv-1", "idle", "t@x.com", false); }, S::Resuming, "",
       [&] { EXPECT_FALSE(record().observedEmail); }},
      {"all three at once", H, S::Resuming, [&] { resume_terminal(9); },
       [&] { line("src", 9, "conv-1", "idle", "T@X.com"); }, S::Completed,
       "已核验目标身份（T@X.com）、原会话 ID 与输入就绪，待发队列恢复按序发送。",
       [&] {
         // Both pauses must fall together: the flag in the record and the reason in the tab's
         // recovery entry.
         EXPECT_FALSE(record().queuePaused);
         EXPECT_FALSE(store->state.recoveries.at("src").pauseReason);
       }},
      {"unverified, then the e-mail", H, S::IdentityUnverified,
       [&] {
         // Two of the three signals are already in the record, so a line with nothing but the
         // e-mail finishes the switch, even from IdentityUnverified.
         resume_terminal(9);
         record().observedSessionId = "conv-1";
         record().observedState = "idle";
       },
       [&] { line("src", 9, std::nullopt, std::nullopt, "t@x.com"); }, S::Completed, ""},
      {"a stale generation of the resume tab", H, S::Resuming, [&] { resume_terminal(9); },
       [&] {
         // The record expects generation 9. Generation 8 belongs to an earlier process of the same
         // tab, so neither its exit nor its otherwise perfect line may move the switch.
         exit("src", 8, 0);
         line("src", 8, "conv-1", "idle", "t@x.com");
       },
       S::Resuming, ""},
      {"an untracked tab", H, S::Resuming, [&] { record().resumeTabId = "src"; record().resumePtyGen = 9; },
       [&] {
         // The record names this tab and generation, but trackedTabs does not. That alone is
         // enough to ignore both events, and the line returns no snapshot.
         exit("src", 9, 0);
         EXPECT_FALSE(line("src", 9, "conv-1", "idle", "t@x.com"));
       },
       S::Resuming, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from an empty state so that tabs, recoveries and host accounts of the row
    // before cannot leak in. The fake status is not reset; the rows that run the check set their
    // own.
    store->state = {};
    given(row.mode, row.from);
    row.setup();
    // Taken after the setup, so only changes made by the event count.
    const std::string before = record().detail;
    row.event();
    EXPECT_EQ(record().stage, row.to);
    if (!row.detail.empty()) EXPECT_EQ(record().detail, row.detail);
    // An empty detail normally also means that the text must not change while the stage stays, as
    // for a stale generation. Rows whose name contains "another e-mail" or "stays" are let off,
    // because their event may rewrite the text. The name is therefore part of the check, and
    // renaming such a row changes what is tested.
    if (row.detail.empty() && row.from == row.to && std::string(row.name).find("another e-mail") == std::string::npos &&
        std::string(row.name).find("stays") == std::string::npos) {
      EXPECT_EQ(record().detail, before);
    }
    row.check();
  }
}

// The signals may come in separate lines and add up in the record. A line that lacks a value
// leaves the earlier one in place, so the e-mail from the first line still counts at the third.
TEST_F(Transitions, ThreeStatusLinesCompleteTheResumeAndReleaseTheQueue) {
  given(AccountSwitchMode::Handoff, S::Resuming);
  resume_terminal(9);
  EXPECT_TRUE(line("src", 9, std::nullopt, std::nullopt, "t@x.com"));
  EXPECT_EQ(record().stage, S::Resuming);
  // The session matches now, but "working" does not mean ready for input, so the switch must not
  // complete yet.
  EXPECT_TRUE(line("src", 9, "conv-1", "working", std::nullopt));
  EXPECT_EQ(record().stage, S::Resuming);
  EXPECT_TRUE(line("src", 9, "conv-1", "idle", std::nullopt));
  EXPECT_EQ(record().stage, S::Completed);
  // The space after the colon is part of the search text, so this also depends on the file being
  // written in an indented layout.
  EXPECT_NE(file_text().find("\"stage\": \"completed\""), std::string::npos);
  const as::AccountSwitchSnapshot s = as::snapshot(*store);
  EXPECT_TRUE(s.pausedTabIds.empty());
}

// Releasing the queue is only valid once the completion is on disk. If the save fails, the stage,
// the record's pause and the recovery's reason all go back to what they were.
TEST_F(Transitions, ACompletionTheFileCannotHoldIsTakenBack) {
  given(AccountSwitchMode::Handoff, S::Resuming);
  resume_terminal(9);
  break_file();
  // A snapshot is returned even though the completion was taken back.
  EXPECT_TRUE(line("src", 9, "conv-1", "idle", "t@x.com"));
  EXPECT_EQ(record().stage, S::Resuming);
  EXPECT_TRUE(record().queuePaused);
  EXPECT_EQ(store->state.recoveries.at("src").pauseReason, PauseReason::Switching);
}

// Lines of any tracked terminal teach the store who is logged in, even when no switch has been
// started.
TEST_F(Transitions, HostAccountFromLinesWithoutARecord) {
  store->state.trackedTabs["t1"] = 3;
  EXPECT_TRUE(line("t1", 3, std::nullopt, std::nullopt, "  a@x.com "));
  EXPECT_EQ(store->state.hostAccount->email, "a@x.com");
  EXPECT_EQ(store->state.hostAccount->source, "statusline");
  const uint64_t generation = store->state.hostGeneration;
  // The generation still rises by one although the e-mail differs only in case and no snapshot is
  // returned.
  EXPECT_FALSE(line("t1", 3, std::nullopt, std::nullopt, "A@x.com"));  // the same login, nothing to report
  EXPECT_EQ(store->state.hostGeneration, generation + 1);
  // A blank e-mail is no identity, and the next line comes from generation 0 while 3 is tracked.
  // Both are ignored.
  EXPECT_FALSE(line("t1", 3, std::nullopt, std::nullopt, "   "));
  EXPECT_FALSE(line("t1", 0, std::nullopt, std::nullopt, "b@x.com"));
  // Learning the host account changes memory only; the switch file is not created for it.
  EXPECT_FALSE(std::filesystem::exists(store->switchPath));
}

// The recovery has two queued items and no pause reason. When its terminal ends, the queue is
// parked with Restart so that it waits, the change is sent as one event and the tab is no longer
// tracked.
TEST_F(Transitions, AnExitParksAQueueThatStillHadWork) {
  store->state.trackedTabs["t1"] = 3;
  store->state.recoveries["t1"] = {"old", source("t1"), "", std::nullopt};
  exit("t1", 3, 0);
  EXPECT_EQ(store->state.recoveries.at("t1").pauseReason, PauseReason::Restart);
  EXPECT_EQ(events(), 1u);
  EXPECT_FALSE(store->state.trackedTabs.contains("t1"));
}

// The answer of agy arrives after the user canceled, or after a new switch began: dropped.
TEST_F(Transitions, ALateCheckAnswerIsDropped) {
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "new begin" : "cancel");
    store->state = {};
    given(AccountSwitchMode::LoginOnly, S::AwaitingLogin);
    login_terminal(7, 0);
    std::mutex mu;
    std::condition_variable cv;
    bool asked = false, answer = false;
    // Holds the check inside agy's answer until the test lets it go. The locals are captured by
    // reference, which works because the thread is joined before they leave scope.
    around.status = [&] {
      std::unique_lock lock(mu);
      asked = true;
      cv.notify_all();
      cv.wait(lock, [&] { return answer; });
      return quelt_lib::core::Result<std::string>("t@x.com");
    };
    std::thread checker([&] { verify("login", 7); });
    {
      // Waits until the check has really reached agy; otherwise the cancel or new begin could come
      // first and the answer would not be late.
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return asked; });
    }
    EXPECT_TRUE(record().loginProbing);
    EXPECT_EQ(record().detail, as::kDetailVerifying);
    if (restart) {
      // Ends the old switch by hand so that a new one can begin. The new one has the same target,
      // so the matching e-mail cannot be what tells the two apart.
      record().stage = S::Canceled;
      ASSERT_TRUE(as::account_switch_begin(*store, login_only("t@x.com")).ok());
    } else {
      ASSERT_TRUE(as::account_switch_cancel(*store).ok());
    }
    // Measured after the cancel or begin has done its own writing, so any difference below comes
    // from the late answer.
    const std::string fileBefore = file_text();
    const size_t eventsBefore = events();
    {
      // Set under the mutex the waiting thread uses, so that the wake-up cannot be missed.
      std::lock_guard lock(mu);
      answer = true;
    }
    cv.notify_all();
    checker.join();
    // Dropped means without a trace: no event, no write, no completion and no host account
    // learned.
    EXPECT_EQ(events(), eventsBefore);
    EXPECT_EQ(file_text(), fileBefore);
    EXPECT_NE(record().stage, S::Completed);
    EXPECT_FALSE(store->state.hostAccount);
  }
}

TEST_F(Transitions, TheCheckRunsOnlyForTheLoginTerminalThatEndedWithZero) {
  struct Case {
    const char* tab;
    uint64_t gen;
    std::optional<uint32_t> exitCode;
    bool probing;
  };
  // The check would run for tab login, generation 7, exit code 0 and no probe under way. Each case
  // breaks exactly one of these: the generation, the tab, the exit code, or the probe that is
  // already running.
  for (const Case& c : {Case{"login", 6, 0u, false}, Case{"other", 7, 0u, false}, Case{"login", 7, 1u, false},
                        Case{"login", 7, 0u, true}}) {
    store->state = {};
    given(AccountSwitchMode::LoginOnly, S::AwaitingLogin);
    login_terminal(7, c.exitCode);
    record().loginProbing = c.probing;
    // The fake surroundings live through the whole loop, so their counter has to be cleared for
    // each case.
    around.statusRuns = 0;
    verify(c.tab, c.gen);
    EXPECT_EQ(around.statusRuns, 0) << c.tab << c.gen;
    EXPECT_EQ(record().stage, S::AwaitingLogin);
  }
}

}  // namespace
}  // namespace switch_test
