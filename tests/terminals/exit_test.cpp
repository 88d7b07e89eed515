// The end of a terminal incarnation: exit codes, the abnormal-exit notification, what the waiter
// removes, and what it reports to a running account switch.
#include "core/fs.hpp"
#include "terminals/phone.hpp"
#include "terminals/pty_control.hpp"
#include "terminals/engineering_link.hpp"
#include "terminals/pty_start.hpp"
#include "ipc/ui_events.hpp"
#include "terminal_fixture.hpp"

namespace quelt_test {
namespace {

namespace terminals = quelt_lib::terminals;
namespace as = quelt_lib::account_switch;

class ExitTest : public TerminalTest {
 public:
  // A failed start is recorded without stopping the test, and the caller goes on with 0 as the
  // generation. The project path is filled in just for engines other than agy.
  uint64_t start(const std::string& tab, const fs::path& dir, const std::string& engine = "agy") {
    auto req = request(tab, dir.string());
    if (engine != "agy") {
      req.engine = engine;
      req.projectPath = dir.string();
    }
    auto gen = spawn(req);
    EXPECT_TRUE(gen.ok()) << gen.error();
    return gen.ok() ? *gen : 0;
  }
  uint64_t exit_code(const Event& e) { return e.value().find("exitCode")->uint_value(); }
};

TEST_F(ExitTest, ExitCodesAndTheAbnormalExitNotification) {
  struct Case {
    std::string name;
    std::optional<std::string> exitWith;  // the stand-in's exit status
    std::optional<std::string> signal;    // or the signal it ends itself with
    bool killed = false;                  // or pty_kill
    bool focused = false;
    bool notifyOnError = true;
    uint64_t exitCode;
    bool notified;
  };
  // A notification needs a non-zero code, an unfocused window, the setting switched on and an end
  // the user did not ask for. TERM and pty_kill both give exit code 1, so the code alone cannot
  // tell them apart, yet only the first one notifies.
  const Case cases[] = {
      {"a normal end", "0", {}, false, false, true, 0, false},
      {"an error in the background", "2", {}, false, false, true, 2, true},
      {"an error while the window has the focus", "2", {}, false, true, true, 2, false},
      {"an error with the switch off", "2", {}, false, false, false, 2, false},
      {"ended by a signal", {}, "TERM", false, false, true, 1, true},
      {"killed by the user", {}, {}, true, false, true, 1, false},
  };
  // The notification title carries the last folder's name, so the project sits in a folder with a
  // fixed name below the fresh one.
  const fs::path dir = fresh_dir("parent") / "demo";
  fs::create_directories(dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ui.set_focused(c.focused);
    set_settings([&](quelt_lib::Settings& s) { s.notifyOnError = c.notifyOnError; });
    // These have to be in place before start(), since the child gets its environment at launch.
    // They are scoped to one pass of the loop, so that one case's ending does not leak into the
    // next.
    ScopedEnv exitEnv{"QUELT_STANDIN_EXIT", c.exitWith};
    ScopedEnv signalEnv{"QUELT_STANDIN_SIGNAL", c.signal};
    // The killed case keeps its child running; otherwise the child could end by itself before
    // pty_kill reached it, and the end would no longer be the user's.
    ScopedEnv waitEnv{"QUELT_STANDIN_WAIT", c.killed ? std::optional<std::string>("1") : std::nullopt};
    // Notifications pile up in ui over all the cases, so each case compares the growth of the list
    // and not its size.
    const size_t before = ui.notifications().size();
    const uint64_t gen = start("t", dir);
    if (c.killed) {
      ASSERT_TRUE(ui.wait_output("t", gen, "waiting"));
      terminals::pty_kill(*app, "t");
    }
    auto exit = ui.wait_exit("t", gen);
    ASSERT_TRUE(exit);
    // Every case reuses tab t, so the generation is what ties this event to the incarnation just
    // started. The comparison is with the whole text, which pins the order of the fields as well.
    EXPECT_EQ(exit->json, R"({"tabId":"t","exitCode":)" + std::to_string(c.exitCode) + R"(,"ptyGen":)" +
                              std::to_string(gen) + "}");
    // The list is read as soon as the exit event is in, so the notification has to be posted
    // before that event.
    auto notes = ui.notifications();
    ASSERT_EQ(notes.size() - before, c.notified ? 1u : 0u);
    if (c.notified) {
      EXPECT_EQ(notes.back().title, "demo - 会话异常退出");
      EXPECT_EQ(notes.back().body, "agy 进程意外结束（退出码 " + std::to_string(c.exitCode) + "）");
    }
    // No generation may be left behind here once its exit has been reported, or the table would
    // grow with each terminal that ends.
    std::lock_guard lock(app->endedGenerations->mu);
    EXPECT_TRUE(app->endedGenerations->value.empty());
  }
}

TEST(AbnormalExitTitle, NamesTheFolder) {
  EXPECT_EQ(terminals::abnormal_exit_title("/Users/x/demo"), "demo - 会话异常退出");
  EXPECT_EQ(terminals::abnormal_exit_title("/Users/x/demo/"), "demo - 会话异常退出");
  // The root and a path ending in .. have no folder name to show, so the title falls back to the
  // whole path. A trailing slash, as in the case above, does not count as an empty name.
  EXPECT_EQ(terminals::abnormal_exit_title("/"), "/ - 会话异常退出");
  EXPECT_EQ(terminals::abnormal_exit_title("/a/.."), "/a/.. - 会话异常退出");
}

TEST_F(ExitTest, OwnExitSweepsTheTabsTablesAKilledOneLeavesThem) {
  struct Case {
    bool killed;
    bool swept;
  };
  // A child that ends by itself takes the tab's output tail, subscribers and viewers with it.
  // After pty_kill the same three entries must still be there when the exit is reported.
  for (const Case& c : {Case{false, true}, Case{true, false}}) {
    SCOPED_TRACE(c.killed ? "killed" : "own exit");
    ScopedEnv echo{"QUELT_STANDIN_ECHO", "1"};
    const uint64_t gen = start("t", fresh_dir("sweep"));
    ASSERT_TRUE(ui.wait_output("t", gen, "ready"));
    // A viewer and a subscriber are registered while the child runs, so that both tables hold an
    // entry for t. Without them, finding no entry after the exit would prove nothing.
    terminals::pty_mark_viewer(*app, "t");
    terminals::PhoneSubscription phone = terminals::pty_attach_subscriber(*app, "t");
    if (c.killed) {
      terminals::pty_kill(*app, "t");
    } else {
      ASSERT_TRUE(terminals::pty_write(*app, *switchStore, "t", "exit\n", std::nullopt, false).ok());
    }
    ASSERT_TRUE(ui.wait_exit("t", gen));
    {
      std::lock_guard tails(app->outputTails->mu);
      EXPECT_EQ(app->outputTails->value.contains("t"), !c.swept);
    }
    {
      std::lock_guard subscribers(app->phoneSubscribers->mu);
      EXPECT_EQ(app->phoneSubscribers->value.contains("t"), !c.swept);
    }
    {
      std::lock_guard viewers(app->phoneViewers->mu);
      EXPECT_EQ(app->phoneViewers->value.contains("t"), !c.swept);
    }
    // After an own exit these two calls meet a tab whose entries have already gone and must cope
    // with that. After a kill they take out the entries that stayed.
    terminals::pty_detach_subscriber(*app, "t", phone.id);
    terminals::pty_release_viewer(*app, "t");
  }
}

TEST_F(ExitTest, AnOldIncarnationsExitLeavesTheNewOneAlone) {
  ScopedEnv wait{"QUELT_STANDIN_WAIT", "1"};
  const fs::path dir = fresh_dir("old-new");
  const uint64_t first = start("t", dir);
  ASSERT_TRUE(ui.wait_output("t", first, "waiting"));
  // Starting the same tab again replaces the running incarnation. The first child was told to
  // wait, so the exit awaited below comes from this replacement.
  const uint64_t second = start("t", dir);
  ASSERT_TRUE(ui.wait_output("t", second, "waiting"));
  terminals::pty_mark_viewer(*app, "t");
  ASSERT_TRUE(ui.wait_exit("t", first));
  {
    std::lock_guard lock(app->sessions->mu);
    ASSERT_TRUE(app->sessions->value.contains("t"));
    // The tables are keyed by tab id, which both incarnations share. An exit path going by the id
    // alone would remove the new session, so the generation has to decide.
    EXPECT_EQ(app->sessions->value.at("t")->ptyGen, second);
  }
  {
    std::lock_guard tails(app->outputTails->mu);
    EXPECT_TRUE(app->outputTails->value.contains("t"));
  }
  {
    std::lock_guard viewers(app->phoneViewers->mu);
    EXPECT_TRUE(app->phoneViewers->value.contains("t"));
  }
  // A write that names the new generation is accepted, so the session is usable and not just
  // listed.
  EXPECT_TRUE(terminals::pty_write(*app, *switchStore, "t", "x", second, false).ok());
}

TEST_F(ExitTest, LocalAgyExitsAdvanceAWaitingSwitchACodexExitDoesNot) {
  ScopedEnv echo{"QUELT_STANDIN_ECHO", "1"};
  const fs::path root = make_repo("switch");
  register_project(root.string());
  const uint64_t a = start("a", root);
  const uint64_t b = start("b", root);
  const uint64_t c = start("c", root, "codex");
  ASSERT_TRUE(ui.wait_output("a", a, "ready"));
  ASSERT_TRUE(ui.wait_output("b", b, "ready"));
  ASSERT_TRUE(ui.wait_output("c", c, "ready"));
  {
    std::lock_guard lock(switchStore->mu);
    // Three terminals run, but only the two agy ones are tracked as soon as they start; the Codex
    // tab is not among them.
    EXPECT_EQ(switchStore->state.trackedTabs, (std::map<std::string, uint64_t>{{"a", a}, {"b", b}}));
    as::AccountSwitchRecord record;
    record.id = "s";
    record.stage = as::AccountSwitchStage::AwaitingExits;
    switchStore->state.record = record;
    switchStore->state.trackedTabs["c"] = c;  // even when listed, a Codex exit is not reported
  }
  // Waiting for each exit event keeps the exits in the order c, a, b, which the checks between
  // them depend on. A failed ASSERT in here leaves the lambda and not the test.
  auto end = [&](const std::string& tab, uint64_t gen) {
    ASSERT_TRUE(terminals::pty_write(*app, *switchStore, tab, "exit\n", std::nullopt, false).ok());
    ASSERT_TRUE(ui.wait_exit(tab, gen));
  };
  end("c", c);
  end("a", a);
  {
    std::lock_guard lock(switchStore->mu);
    EXPECT_EQ(switchStore->state.record->stage, as::AccountSwitchStage::AwaitingExits);
    // Both b and c are still in trackedTabs at this point, yet the text counts 1 remaining
    // session: the Codex tab holds nothing up.
    EXPECT_EQ(switchStore->state.record->detail, "等待剩余 1 个受共享登录影响的本机 agy 会话退出。");
    EXPECT_TRUE(switchStore->state.trackedTabs.contains("c"));
  }
  end("b", b);
  // Taken after end() has returned, because the exit path needs this mutex to change the record;
  // holding it during the wait would block the exit being waited for.
  std::lock_guard lock(switchStore->mu);
  EXPECT_EQ(switchStore->state.record->stage, as::AccountSwitchStage::AwaitingLogin);
  EXPECT_EQ(switchStore->state.record->detail, "受影响的本机 agy 会话已全部退出，请打开官方换登终端登录目标账号。");
  // Three terminals ended but two state events went out, matching the two agy exits.
  EXPECT_EQ(ui.events_named("account-switch-state").size(), 2u);
  // The new stage must also have reached the disk by the time the exit event is seen, not just the
  // record in memory.
  auto file = quelt_lib::core::read_file(switchStore->switchPath);
  ASSERT_TRUE(file.ok());
  EXPECT_NE(file->find("\"stage\": \"awaiting_login\""), std::string::npos);
}

TEST_F(ExitTest, AFailedStartOfTheResumeTerminalIsReportedAsExitCodeOne) {
  {
    std::lock_guard lock(switchStore->mu);
    as::AccountSwitchRecord record;
    record.id = "s";
    record.mode = as::AccountSwitchMode::Handoff;
    record.stage = as::AccountSwitchStage::Resuming;
    // This id links the record to the tab started below; the failure counts as the resume
    // terminal's because the two match.
    record.resumeTabId = "r";
    switchStore->state.record = record;
  }
  // The parent folder is created but the working directory inside it is not, so the start fails
  // and no child supplies an exit code. The 1 in the record stands in for it.
  auto result = spawn(request("r", (fresh_dir("gone") / "missing").string()));
  ASSERT_FALSE(result.ok());
  std::lock_guard lock(switchStore->mu);
  const as::AccountSwitchRecord& record = *switchStore->state.record;
  EXPECT_EQ(record.stage, as::AccountSwitchStage::SessionInaccessible);
  EXPECT_EQ(record.resumeExitCode, 1u);
  EXPECT_TRUE(record.queuePaused);
  EXPECT_NE(record.detail.find("（终端退出码 1）"), std::string::npos) << record.detail;
  EXPECT_FALSE(switchStore->state.trackedTabs.contains("r"));
  // The engineering record of that start is ended with its own token, and the state published.
  ASSERT_EQ(engineering.ended().size(), 1u);
  EXPECT_TRUE(engineering.ended()[0].starts_with("r:"));
  EXPECT_EQ(engineering.emitted(), std::vector<std::string>{"r"});
  // The two switch events: the start's, then the exit's; none while the table was held.
  EXPECT_EQ(ui.events_named("account-switch-state").size(), 2u);
}

}  // namespace
}  // namespace quelt_test

namespace quelt_test {
namespace {

// True when another thread can take the session table within a few seconds: the caller does
// not hold it.
bool session_table_free(quelt_lib::AppState& app) {
  // A plain bool is enough: the probe thread alone touches it until join(), which makes its last
  // write visible here.
  bool taken = false;
  // The attempt needs its own thread, because calling try_lock on a std::mutex the calling thread
  // already holds is undefined behaviour.
  std::thread probe([&] {
    // Up to 500 tries 10 ms apart, about five seconds, so another thread holding the table briefly
    // is not mistaken for the caller holding it.
    for (int i = 0; i < 500 && !taken; ++i) {
      if (app.sessions->mu.try_lock()) {
        app.sessions->mu.unlock();
        taken = true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  });
  probe.join();
  return taken;
}

TEST_F(ExitTest, StartEventsGoOutAfterTheSessionTableIsReleased) {
  {
    std::lock_guard lock(switchStore->mu);
    as::AccountSwitchRecord record;
    record.id = "s";
    record.stage = as::AccountSwitchStage::AwaitingLogin;
    record.loginTabId = "login";
    switchStore->state.record = record;
  }
  std::vector<std::pair<std::string, bool>> seen;  // event, table free at that moment
  std::mutex mu;
  std::condition_variable exited;
  bool exitSeen = false;
  quelt_lib::ipc::UiSink sink;
  sink.emit = [&](std::string name, std::string) {
    if (name == "pty-exit") {
      std::lock_guard lock(mu);
      exitSeen = true;
      exited.notify_all();
    }
    if (name != "account-switch-state") return;
    // Probed before mu is taken, since the probe can last seconds and would otherwise keep the
    // other callbacks waiting.
    const bool free = session_table_free(*app);
    std::lock_guard lock(mu);
    seen.emplace_back(name, free);
  };
  quelt_lib::ipc::set_ui_sink(sink);
  quelt_lib::terminals::EngineeringLink link;
  link.emitState = [&](const std::string&) {
    const bool free = session_table_free(*app);
    std::lock_guard lock(mu);
    seen.emplace_back("engineering-state", free);
  };
  quelt_lib::terminals::set_engineering_link(link);

  auto req = request("login", fresh_dir("events").string());
  req.accountLogin = true;
  auto gen = spawn(req);
  ASSERT_TRUE(gen.ok()) << gen.error();
  terminals::pty_kill(*app, "login");
  // The exit path emits into this test's sink until its last event, so wait for that one.
  std::unique_lock lock(mu);
  // The wait gives up mu while it sleeps, which the callbacks need in order to record anything.
  // The predicate also covers an exit that arrived before the wait began.
  ASSERT_TRUE(exited.wait_for(lock, std::chrono::seconds(20), [&] { return exitSeen; }));
  // The exit may add further events, so only a minimum is asked for, and the first two are checked
  // by position.
  ASSERT_GE(seen.size(), 2u);
  // Both start events must find the table free; a handler that takes the session table itself
  // would otherwise block on the thread that emitted the event.
  EXPECT_EQ(seen[0], (std::pair<std::string, bool>{"account-switch-state", true}));
  EXPECT_EQ(seen[1], (std::pair<std::string, bool>{"engineering-state", true}));
}

}  // namespace
}  // namespace quelt_test
