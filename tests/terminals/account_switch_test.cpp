// What the terminals use of the account switch: the file, the snapshot, the paused tabs, the
// admission gate, and the reactions to a terminal's end.
#include <gtest/gtest.h>

#include <condition_variable>

#include "account_switch/account_switch_store.hpp"
#include "account_switch/pty_exit.hpp"
#include "state/app_state.hpp"
#include "config/config.hpp"
#include "core/fs.hpp"
#include "terminals/pty_control.hpp"
#include "terminals/pty_start.hpp"
#include "ipc/ui_events.hpp"
#include "support/temp_home.hpp"

namespace quelt_test {
namespace {

namespace as = quelt_lib::account_switch;
using as::AccountSwitchStage;

// Gives each test its own home, store and app state, and collects the "account-switch-state"
// payloads in `events`. Members are built in declaration order, so `home` has to stay ahead of
// `store`, whose initialiser asks for the data and home directories.
class Switch : public ::testing::Test {
 public:
  TempHome home;
  std::shared_ptr<as::AccountSwitchStore> store =
      as::make_account_switch_store(quelt_lib::core::app_data_dir(), quelt_lib::core::home_dir());
  quelt_lib::AppState app{quelt_lib::default_config()};
  std::vector<std::string> events;

  Switch() {
    quelt_lib::ipc::UiSink sink;
    sink.emit = [this](std::string name, std::string json) {
      if (name == "account-switch-state") events.push_back(json);
    };
    quelt_lib::ipc::set_ui_sink(sink);
  }
  // The sink's lambda captures `this`, so it must be gone before the fixture is. The verifier is
  // cleared here as well because a failed ASSERT leaves a test before its own reset.
  ~Switch() override {
    quelt_lib::ipc::set_ui_sink({});
    as::set_login_verifier({});
  }

  // Replaces any earlier record with a fresh one. The reference points into the store, so later
  // edits through it are what the code under test sees; it dangles once `state` itself is
  // replaced, as AdmissionGate does for each case.
  as::AccountSwitchRecord& record(AccountSwitchStage stage) {
    as::AccountSwitchRecord r;
    r.id = "s";
    r.stage = stage;
    store->state.record = r;
    return *store->state.record;
  }
  // Puts a local session in the app's map without starting a process. Its generation 100 is apart
  // from the small ones the tests track.
  void running(const std::string& tab) {
    auto session = std::make_shared<quelt_lib::pty::PtySession>();
    session->ptyGen = 100;
    session->localAgy = true;
    app.sessions->value[tab] = session;
  }
  // Reports a terminal's end straight to the handler. The view of the tabs is made from `app` at
  // each call, so a test changes app.sessions first and calls this afterwards.
  void exit(const std::string& tab, uint64_t gen, uint32_t code) {
    as::account_switch_on_pty_exit(quelt_lib::terminals::pty_tabs_for_switch(app), *store, tab, gen, code);
  }
};

// Pins the exact text of an empty file: two-space indent, key order, a null record rather than a
// missing one, and no newline at the end.
TEST_F(Switch, FileWithNothingInIt) {
  EXPECT_EQ(as::account_switch_file_text(store->state),
            "{\n  \"schemaVersion\": 2,\n  \"record\": null,\n  \"recoveries\": {}\n}");
}

// Compares the whole dump, so a reordered or added key fails. Unset fields such as resumeTabId and
// loginExitCode are left out, while false flags and empty source fields are still written.
TEST_F(Switch, RecordFieldsInOrderOptionalOnesOnlyWhenPresent) {
  as::AccountSwitchRecord& r = record(AccountSwitchStage::AwaitingLogin);
  r.mode = as::AccountSwitchMode::Handoff;
  r.targetAccount = "b@x";
  r.loginTabId = "login";
  r.loginPtyGen = 7;
  r.pausedFromStage = AccountSwitchStage::Resuming;
  r.detail = "d";
  r.createdAtMs = 1;
  r.updatedAtMs = 2;
  r.source = as::AccountSwitchSource{};
  r.source->tabId = "a";
  r.source->sessionId = "c1";
  // The first item has no time and becomes {"text":"hi"}; the second becomes
  // {"text":"later","sendAt":9}.
  r.source->queuedItems = {{"hi", std::nullopt}, {"later", 9}};
  EXPECT_EQ(as::record_to_json(r).dump(),
            R"({"id":"s","mode":"handoff","stage":"awaiting_login","targetAccount":"b@x","forceRelogin":false,)"
            R"("reusedExistingLogin":false,"source":{"tabId":"a","projectPath":"","sessionId":"c1","title":"",)"
            R"("args":[],"addDirs":[],"queuedItems":[{"text":"hi"},{"text":"later","sendAt":9}]},)"
            R"("queuePaused":false,"loginTerminalOpened":false,"loginTabId":"login","loginPtyGen":7,)"
            R"("loginMayHaveChanged":false,"pausedFromStage":"resuming","logoutDone":false,"loginProbing":false,)"
            R"("vaultSwitchInFlight":false,"detail":"d","createdAtMs":1,"updatedAtMs":2})");
}

// Taking a snapshot raises the revision even when nothing changed, so two in a row carry 1 and 2.
// The caller holds store->mu around the call.
TEST_F(Switch, SnapshotsCarryGrowingRevisionsAndTheHostFallback) {
  std::string first, second;
  {
    std::lock_guard lock(store->mu);
    first = as::serialize_account_switch_state(as::account_switch_snapshot(*store));
    second = as::serialize_account_switch_state(as::account_switch_snapshot(*store));
  }
  EXPECT_EQ(first,
            R"({"revision":1,"hostAccount":{"email":"","verifiedLive":false,"observedAtMs":0},"active":null,)"
            R"("pausedTabIds":[],"recoveries":[]})");
  EXPECT_TRUE(second.starts_with(R"({"revision":2,)"));

  struct Case {
    std::string cache, email;
    uint64_t observed;
  };
  const Case cases[] = {
      {R"({"subscription":{"tier":"  me@example.com "},"accountObservedAtMs":55})", "me@example.com", 55},
      {R"({"subscription":{"tier":"pro"},"accountObservedAtMs":55})", "", 0},
      {"broken", "", 0},
  };
  // Each round overwrites the same file, so the second case also shows that the address found in
  // the first is not carried over. An address from the cache is not reported as verified live.
  for (const Case& c : cases) {
    ASSERT_TRUE(quelt_lib::core::atomic_write(quelt_lib::core::app_data_dir() / "quota-cache.json", c.cache).ok());
    std::lock_guard lock(store->mu);
    as::AccountSwitchSnapshot snapshot = as::account_switch_snapshot(*store);
    EXPECT_EQ(snapshot.hostAccount.email, c.email) << c.cache;
    EXPECT_EQ(snapshot.hostAccount.observedAtMs, c.observed);
    EXPECT_FALSE(snapshot.hostAccount.verifiedLive);
  }
}

// A recovery counts as paused only with a pauseReason, so "z" stays out. The record adds its
// source and resume tabs only once queuePaused is set; "a" then comes from both places but is
// listed once.
TEST_F(Switch, PausedTabsComeFromHeldRecoveriesAndAPausedRecord) {
  as::QueueRecovery held, free;
  held.pauseReason = as::PauseReason::Restart;
  store->state.recoveries["a"] = held;
  store->state.recoveries["z"] = free;
  EXPECT_EQ(as::paused_tab_ids(store->state), std::vector<std::string>{"a"});
  as::AccountSwitchRecord& r = record(AccountSwitchStage::Resuming);
  r.source = as::AccountSwitchSource{};
  r.source->tabId = "a";
  r.resumeTabId = "b";
  EXPECT_EQ(as::paused_tab_ids(store->state), std::vector<std::string>{"a"});
  r.queuePaused = true;
  EXPECT_EQ(as::paused_tab_ids(store->state), (std::vector<std::string>{"a", "b"}));
}

// The gate returns no value when the terminal may start, and otherwise the exact text of the
// refusal. `login` tells whether the terminal asking is a login terminal.
TEST_F(Switch, AdmissionGate) {
  struct Case {
    std::string name;
    std::function<void(Switch&)> prepare;
    std::string tab;
    bool login;
    std::optional<std::string> refusal;
  };
  const std::string unauthorised = "该终端未获启动授权，请通过「agy 账号」面板操作。";
  auto stage_text = [](const char* label, const char* hint) {
    return std::string("本机 agy 账号切换进行中（当前阶段：") + label + "），已暂缓启动其他本机会话。下一步：" + hint;
  };
  // Without an active switch, an ordinary tab is refused only for a held queue of its own, and a
  // login terminal is always refused. A swap in flight comes first: it refuses even at Canceled.
  // During a switch, only the tab that the current stage names gets in; the others are told the
  // stage and the next step.
  const Case cases[] = {
      {"no switch", [](auto&) {}, "t", false, std::nullopt},
      {"no switch, login terminal", [](auto&) {}, "t", true, unauthorised},
      {"no switch, a held queue",
       [](auto& s) {
         as::QueueRecovery r;
         r.pauseReason = as::PauseReason::Canceled;
         s.store->state.recoveries["t"] = r;
       },
       "t", false, unauthorised},
      {"no switch, a released queue", [](auto& s) { s.store->state.recoveries["t"] = as::QueueRecovery{}; }, "t", false,
       std::nullopt},
      {"a finished switch counts as none", [](auto& s) { s.record(AccountSwitchStage::Completed); }, "t", false,
       std::nullopt},
      {"a swap of saved logins, any stage",
       [](auto& s) { s.record(AccountSwitchStage::Canceled).vaultSwitchInFlight = true; }, "t", false,
       std::string("正在切换账号，请稍候")},
      {"the login terminal, once",
       [](auto& s) { s.record(AccountSwitchStage::AwaitingLogin).loginTabId = "t"; }, "t", true, std::nullopt},
      {"the login terminal again",
       [](auto& s) {
         auto& r = s.record(AccountSwitchStage::AwaitingLogin);
         r.loginTabId = "t";
         // A generation already set means the login terminal has been started, so the same tab is
         // refused the second time.
         r.loginPtyGen = 3;
       },
       "t", true,
       stage_text("登录", "在面板点「打开换登终端」并在浏览器完成官方登录，终端结束后会自动核验；也可在面板取消切换")},
      {"another terminal while resuming",
       [](auto& s) { s.record(AccountSwitchStage::Resuming).resumeTabId = "r"; }, "t", false,
       stage_text("恢复", "等待恢复进程完成身份、会话 ID 与输入就绪核验，或在面板查看进度、取消切换")},
      {"the resume terminal", [](auto& s) { s.record(AccountSwitchStage::Resuming).resumeTabId = "t"; }, "t", false,
       std::nullopt},
      {"paused", [](auto& s) { s.record(AccountSwitchStage::Paused); }, "t", false,
       stage_text("已暂停", "在面板核对本机登录后继续，或取消切换")},
      {"session inaccessible", [](auto& s) { s.record(AccountSwitchStage::SessionInaccessible); }, "t", false,
       stage_text("会话不可访问", "在面板选择回原账号继续，或核对交接摘要后开启新会话")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the record and the recoveries, so that nothing prepared for one case decides the
    // next.
    store->state = {};
    c.prepare(*this);
    EXPECT_EQ(quelt_lib::terminals::gate_by_account_switch(store->state, c.tab, c.login), c.refusal);
  }
}

// An exit counts only when both tab and generation match trackedTabs. "b" is not tracked, and
// generation 4 of "a" is older than the tracked 5, so a late exit of a replaced process cannot end
// its successor. Nothing is changed, published or saved.
TEST_F(Switch, ExitsOfUntrackedOrOlderIncarnationsChangeNothing) {
  record(AccountSwitchStage::AwaitingExits);
  store->state.trackedTabs["a"] = 5;
  exit("b", 5, 0);
  exit("a", 4, 0);
  EXPECT_EQ(store->state.trackedTabs.at("a"), 5u);
  EXPECT_EQ(store->state.record->detail, "");
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(std::filesystem::exists(store->switchPath));
}

TEST_F(Switch, TheLoginTerminalsEnd) {
  struct Case {
    uint32_t code;
    std::string detail;
    bool verified;
  };
  // Either way the stage stays AwaitingLogin: code 130 leaves the user to retry, and code 0 only
  // leads to a check of the login, since a normal exit does not prove who is logged in.
  const Case cases[] = {
      {130, "官方登录进程以退出码 130 结束，未推进。可重新打开换登终端重试，不会再次登出已保存的登录。", false},
      {0, "官方登录进程已正常结束，等待用官方命令核验登录身份。", true},
  };
  for (const Case& c : cases) {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<std::string, uint64_t>> checks;
    // The mutex and condition variable allow for a verifier called on another thread.
    as::set_login_verifier([&](const std::string& tab, uint64_t gen) {
      std::lock_guard lock(mu);
      checks.emplace_back(tab, gen);
      cv.notify_all();
    });
    auto& r = record(AccountSwitchStage::AwaitingLogin);
    r.loginTabId = "login";
    r.loginPtyGen = 9;
    // Without this entry the exit would be ignored as that of an untracked terminal.
    store->state.trackedTabs["login"] = 9;
    events.clear();
    exit("login", 9, c.code);
    EXPECT_EQ(store->state.record->stage, AccountSwitchStage::AwaitingLogin);
    EXPECT_EQ(store->state.record->loginExitCode, c.code);
    EXPECT_EQ(store->state.record->detail, c.detail);
    EXPECT_EQ(events.size(), 1u);
    std::unique_lock lock(mu);
    if (c.verified) {
      // The verifier must get the same tab and generation that ended, here "login" and 9.
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return !checks.empty(); }));
      EXPECT_EQ(checks[0], (std::pair<std::string, uint64_t>{"login", 9}));
    } else {
      EXPECT_TRUE(checks.empty());
    }
    lock.unlock();
    // The verifier refers to this round's locals, so it has to be removed before they go out of
    // scope; `mu` is released first so that this thread does not hold it during the reset.
    as::set_login_verifier({});
  }
}

// With the login reused there is no login stage: the record goes from AwaitingExits straight to
// Resuming, in the source's own tab. The end of "other" moves nothing while "src" still runs.
TEST_F(Switch, AHandoffReusingTheLoginResumesWhenTheSourceEnds) {
  auto& r = record(AccountSwitchStage::AwaitingExits);
  r.mode = as::AccountSwitchMode::Handoff;
  r.reusedExistingLogin = true;
  r.source = as::AccountSwitchSource{};
  r.source->tabId = "src";
  store->state.trackedTabs = {{"other", 1}, {"src", 2}};
  running("src");
  running("third");
  exit("other", 1, 0);
  EXPECT_EQ(store->state.record->stage, AccountSwitchStage::AwaitingExits);
  EXPECT_TRUE(events.empty());
  // The source leaves the map before its exit is reported, so the handler finds it gone. "third"
  // is still there and does not hold the handoff back.
  app.sessions->value.erase("src");
  exit("src", 2, 0);
  EXPECT_EQ(store->state.record->stage, AccountSwitchStage::Resuming);
  EXPECT_EQ(store->state.record->resumeTabId, "src");
  EXPECT_EQ(store->state.record->detail, "原会话已退出，正在复用当前有效登录恢复原会话并核验三项信号。");
  EXPECT_EQ(events.size(), 1u);
}

// Even exit code 0 is a failure here, because the terminal ended while the record was still
// Resuming. The queue is paused along with the change of stage.
TEST_F(Switch, AnEarlyEndOfTheResumeTerminalMakesTheSessionInaccessible) {
  auto& r = record(AccountSwitchStage::Resuming);
  r.resumeTabId = "r";
  r.resumePtyGen = 4;
  store->state.trackedTabs["r"] = 4;
  exit("r", 4, 0);
  const as::AccountSwitchRecord& after = *store->state.record;
  EXPECT_EQ(after.stage, AccountSwitchStage::SessionInaccessible);
  EXPECT_EQ(after.resumeExitCode, 0u);
  EXPECT_TRUE(after.queuePaused);
  EXPECT_NE(after.detail.find("（终端退出码 0）"), std::string::npos);
  // The new stage must also have reached the disk by the time the handler returns, under its
  // snake_case name.
  auto file = quelt_lib::core::read_file(store->switchPath);
  ASSERT_TRUE(file.ok());
  EXPECT_NE(file->find("\"stage\": \"session_inaccessible\""), std::string::npos);
}

// Works without any switch record: a tab's end holds its recovery only if prompts are still
// queued. "q" has one and gets the Restart reason; "empty" has none and stays free.
TEST_F(Switch, APendingQueueOfTheEndedTabIsHeldForARestart) {
  as::QueueRecovery recovery;
  recovery.source.tabId = "q";
  recovery.source.queuedItems = {{"next prompt", std::nullopt}};
  store->state.recoveries["q"] = recovery;
  store->state.recoveries["empty"] = as::QueueRecovery{};
  store->state.trackedTabs = {{"q", 3}, {"empty", 4}};
  exit("q", 3, 1);
  exit("empty", 4, 1);
  EXPECT_EQ(store->state.recoveries.at("q").pauseReason, as::PauseReason::Restart);
  EXPECT_EQ(store->state.recoveries.at("empty").pauseReason, std::nullopt);
  // Two exits but one event: the end of "empty" changed nothing worth publishing.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find(R"("pausedTabIds":["q"])"), std::string::npos) << events[0];
}

}  // namespace
}  // namespace quelt_test
