// The two-phase quit: attempt numbers, the watchdog and the exit thread (run by hand, when their
// timer would fire), the wait for deliveries, and the window events.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pty/pty_session.hpp"
#include "shell_fixture.hpp"

namespace quelt_lib::shell_test {
namespace {

using std::chrono::milliseconds;
using Phase = QuitState::Phase;

// Plays out the quit protocol, then the index refresh on window focus, on a headless app. A quit
// request emits "app-quitting" with an attempt number and queues a watchdog; the front end answers
// with quit_ready or quit_cancel, which count only for the current number while the attempt awaits
// an answer. Whichever of the answer, the fallback thread and the watchdog comes first performs
// the exit, and the others then find it done. The fixture records threads, sleeps, waits and exit
// steps, so a test runs a thread's body itself and compares the lists; the focus tests set the
// clock through now.
class Quit : public ShellTest {
 protected:
  // Names come in the order the threads were queued, so a position here is also the index into
  // threads.
  std::vector<std::string> thread_names() const {
    std::vector<std::string> names;
    for (const auto& t : threads) names.push_back(t.name);
    return names;
  }
  // Exit comes last, after the terminals and keep-awake are stopped. The log is compared as a
  // whole, so a sequence run twice fails just like a missing step.
  const std::vector<std::string> kExitSequence = {"stop terminals", "stop keep-awake", "exit"};
};

// A repeated close tells the front end again but under the same number, 1 and 1 rather than 1 and
// 2, so an answer to either event is valid. No second watchdog is queued.
TEST_F(Quit, TwoCloseRequestsOneWatchdogSameNumber) {
  app.request_close("main");
  app.request_close("main");
  EXPECT_EQ(event_payloads("app-quitting"), (std::vector<std::string>{"1", "1"}));
  EXPECT_EQ(thread_names(), std::vector<std::string>{"quit-watchdog"});
  EXPECT_EQ(phase(), Phase::AwaitingFrontEnd);
  EXPECT_TRUE(log.empty());
}

TEST_F(Quit, TrayQuitStartsTheSameAttempt) {
  on_tray_menu(app, "quit");
  EXPECT_EQ(event_payloads("app-quitting"), std::vector<std::string>{"1"});
  // A repeated quit request would emit once more, so a count that stays at one shows that an
  // unknown menu id requests nothing.
  on_tray_menu(app, "unknown");
  EXPECT_EQ(event_payloads("app-quitting").size(), 1u);
}

TEST_F(Quit, CancelThenNewAttemptGetsTheNextNumberAndTheOldWatchdogDoesNothing) {
  request_quit(app);
  // Cancelling brings the main window back as well as returning the phase to Idle.
  ASSERT_TRUE(quit_cancel(app, 1).ok());
  EXPECT_EQ(phase(), Phase::Idle);
  EXPECT_EQ(app.window_calls(),
            (std::vector<std::string>{"show main", "unminimise main", "focus main"}));

  request_quit(app);
  EXPECT_EQ(event_payloads("app-quitting"), (std::vector<std::string>{"1", "2"}));
  ASSERT_EQ(threads.size(), 2u);

  // This body belongs to attempt 1 while attempt 2 is current. It sleeps its full 6000 ms, sees
  // that the number has moved on and leaves the new attempt alone; otherwise a cancelled quit
  // could cut a later one short.
  threads[0].body();  // attempt 1's watchdog wakes
  EXPECT_EQ(sleeps, std::vector<milliseconds>{milliseconds(6000)});
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(phase(), Phase::AwaitingFrontEnd);

  // The same check on the front end's side: an answer to attempt 1 must not complete attempt 2.
  core::Status late = quit_ready(app, 1);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), "本次退出请求已失效。");
}

TEST_F(Quit, StaleAnswersAreRefusedAndChangeNothing) {
  struct Case {
    const char* what;
    uint32_t phase;
    uint32_t attempt;  // the current attempt
    uint32_t answered;
  };
  // Each row has one reason to be refused. In "wrong number" the phase would allow an answer and
  // only 1 against 2 is off; in the other rows the numbers match and the phase is what refuses.
  const Case cases[] = {
      {"idle", Phase::Idle, 0, 0},
      {"idle after a cancel", Phase::Idle, 1, 1},
      {"wrong number", Phase::AwaitingFrontEnd, 2, 1},
      {"exit under way", Phase::FrontEndReady, 1, 1},
      {"exiting", Phase::Exiting, 1, 1},
  };
  for (const Case& c : cases) {
    for (bool ready : {true, false}) {
      {
        // The inner block releases the lock before the call below. A std::mutex cannot be locked
        // twice by one thread, so a callee that takes quit->mu would otherwise hang.
        std::lock_guard<std::mutex> lock(quit->mu);
        quit->phase = c.phase;
        quit->attemptId = c.attempt;
        quit->counter = c.attempt;
      }
      core::Status s = ready ? quit_ready(app, c.answered) : quit_cancel(app, c.answered);
      ASSERT_FALSE(s.ok()) << c.what;
      EXPECT_EQ(s.error(), kQuitAttemptStale) << c.what;
      std::lock_guard<std::mutex> lock(quit->mu);
      EXPECT_EQ(quit->phase, c.phase) << c.what;
      EXPECT_EQ(quit->attemptId, c.attempt) << c.what;
      EXPECT_EQ(quit->counter, c.attempt) << c.what;
    }
  }
  EXPECT_TRUE(threads.empty());
  EXPECT_TRUE(log.empty());
  EXPECT_TRUE(app.window_calls().empty());
}

TEST_F(Quit, ReadyWithoutDeliveriesExitsAtOnceAndOnlyOnce) {
  // A terminal is running: it is taken out and its incarnation recorded as ended by us.
  auto session = std::make_shared<pty::PtySession>();
  // The generation is part of the key checked below: the ended record is the pair of tab and
  // generation, {"tab-a", 7}, not the tab alone.
  session->ptyGen = 7;
  state->sessions->value["tab-a"] = session;

  request_quit(app);
  ASSERT_TRUE(quit_ready(app, 1).ok());
  EXPECT_TRUE(waits.empty());
  EXPECT_TRUE(delivery->stopping.load());
  // The whole sequence is already logged when quit_ready returns, before either queued thread has
  // been run.
  EXPECT_EQ(log, kExitSequence);
  EXPECT_EQ(app.exit_code(), 0);
  EXPECT_EQ(phase(), Phase::Exiting);
  EXPECT_TRUE(state->sessions->value.empty());
  EXPECT_EQ(state->endedGenerations->value.count({"tab-a", 7}), 1u);

  EXPECT_EQ(thread_names(), (std::vector<std::string>{"quit-watchdog", "quit-exit"}));
  threads[1].body();  // the fallback exit thread after 2 s finds the exit done
  threads[0].body();  // and so does the watchdog after 6 s
  // Sleeps are listed in the order the bodies ran: the 2000 ms fallback first, then the 6000 ms
  // watchdog. The unchanged log below shows that neither exited a second time.
  EXPECT_EQ(sleeps, (std::vector<milliseconds>{milliseconds(2000), milliseconds(6000)}));
  EXPECT_EQ(log, kExitSequence);

  core::Status again = quit_ready(app, 1);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), kQuitAttemptStale);
  request_quit(app);  // phase 3: ignored
  EXPECT_EQ(event_payloads("app-quitting").size(), 1u);
}

TEST_F(Quit, ReadyWaitsForDeliveriesAtMostFifteenChecks) {
  struct Case {
    const char* what;
    size_t endsAfterWaits;  // 0: never ends
    size_t waits;
  };
  const Case cases[] = {
      {"ends after three waits", 3, 3},
      {"ends after the first wait", 1, 1},
      {"never ends", 0, 15},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard<std::mutex> lock(quit->mu);
      // The previous case ended in Exiting, where a quit request is ignored, so the phase must go
      // back to Idle for the next attempt to start.
      quit->phase = Phase::Idle;
    }
    {
      std::lock_guard<std::mutex> lock(delivery->running.mu);
      // The previous quit left stopping set. It is cleared along with the running table before a
      // new task is registered.
      delivery->stopping = false;
      delivery->running.value.clear();
    }
    waits.clear();
    log.clear();
    auto task = engineering::delivery::register_running_delivery(*delivery, "t");
    ASSERT_TRUE(task.ok());
    // n counts waits from 1, so an endsAfterWaits of 0 never matches and the task stays registered
    // through all the checks.
    on_wait = [&](size_t n) {
      EXPECT_TRUE((*task)->load()) << c.what;  // told to stop before the first wait
      if (n == c.endsAfterWaits) engineering::delivery::finish_running_task(*delivery, "t");
    };
    request_quit(app);
    // Read back rather than assumed to be 1: only the phase is reset between cases, so the numbers
    // keep rising.
    const uint32_t attempt = quit->attemptId;
    ASSERT_TRUE(quit_ready(app, attempt).ok()) << c.what;
    // Fifteen waits of 100 ms bound the delay at 1.5 s, which is shorter than the 2 s of the
    // fallback exit thread.
    EXPECT_EQ(waits, std::vector<milliseconds>(c.waits, milliseconds(100))) << c.what;
    EXPECT_EQ(log, kExitSequence) << c.what;
  }
}

TEST_F(Quit, WatchdogEndsASilentAttemptWithoutWaitingForDeliveries) {
  auto task = engineering::delivery::register_running_delivery(*delivery, "t");
  ASSERT_TRUE(task.ok());
  request_quit(app);
  ASSERT_EQ(threads.size(), 1u);
  // The task is never finished, yet no wait is recorded: the watchdog tells it to stop and exits
  // straight away.
  threads[0].body();
  EXPECT_EQ(sleeps, std::vector<milliseconds>{milliseconds(6000)});
  EXPECT_TRUE((*task)->load());
  EXPECT_TRUE(delivery->stopping.load());
  EXPECT_TRUE(waits.empty());
  EXPECT_EQ(log, kExitSequence);
  EXPECT_EQ(phase(), Phase::Exiting);
  // Once the exit has run, even the right number can no longer cancel it.
  EXPECT_FALSE(quit_cancel(app, 1).ok());
}

TEST_F(Quit, AFailedEmitIsReportedAndTheWatchdogStillRuns) {
  app.fail_emits("no loop");
  ::testing::internal::CaptureStderr();
  request_quit(app);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "无法通知界面保存后退出：no loop\n");
  // The front end never heard of this attempt and so cannot answer it; the watchdog is then what
  // ends it.
  ASSERT_EQ(thread_names(), std::vector<std::string>{"quit-watchdog"});
  threads[0].body();
  EXPECT_EQ(log, kExitSequence);
}

// With closeToTray on, each close hides the window it was asked for, not always main, and no quit
// attempt begins.
TEST_F(Quit, CloseToTrayHidesTheWindowAndStartsNothing) {
  set_config([](Config& c) { c.settings.closeToTray = true; });
  platform::headless::HeadlessApp two({"main", "preview"});
  two.install({nullptr, on_window_event, nullptr});
  two.request_close("preview");
  two.request_close("main");
  EXPECT_EQ(two.window_calls(), (std::vector<std::string>{"hide preview", "hide main"}));
  EXPECT_FALSE(two.window_visible("main"));
  EXPECT_TRUE(two.emitted().empty());
  EXPECT_EQ(phase(), Phase::Idle);
  EXPECT_TRUE(threads.empty());
}

TEST_F(Quit, CloseInAnyWindowQuitsWhenCloseToTrayIsOff) {
  platform::headless::HeadlessApp two({"main", "preview"});
  two.install({nullptr, on_window_event, nullptr});
  // The request comes from a secondary window and still starts an attempt for the whole program.
  two.request_close("preview");
  EXPECT_EQ(two.emitted().size(), 1u);
  EXPECT_EQ(phase(), Phase::AwaitingFrontEnd);
}

TEST_F(Quit, ShowMainWindowGoesOnPastFailuresAndIgnoresAMissingWindow) {
  // The failing calls are still recorded, so the list shows that a refused show does not keep
  // unminimise and focus from being tried.
  app.fail_window_calls("refused");
  show_main_window(app);
  EXPECT_EQ(app.window_calls(),
            (std::vector<std::string>{"show main", "unminimise main", "focus main"}));
  platform::headless::HeadlessApp none({"preview"});
  show_main_window(none);
  EXPECT_TRUE(none.window_calls().empty());
}

TEST_F(Quit, TrayIconOnlyAReleasedLeftClickShowsTheWindow) {
  using E = platform::TrayIconEvent;
  struct Case {
    E event;
    bool shows;
  };
  // Every refused row differs from the accepted one in a single field: the kind, the button or the
  // button state.
  const Case cases[] = {
      {{E::Kind::Click, E::Button::Left, E::ButtonState::Up}, true},
      {{E::Kind::Click, E::Button::Left, E::ButtonState::Down}, false},
      {{E::Kind::Click, E::Button::Right, E::ButtonState::Up}, false},
      {{E::Kind::Click, E::Button::Middle, E::ButtonState::Up}, false},
      {{E::Kind::DoubleClick, E::Button::Left, E::ButtonState::Up}, false},
      {{E::Kind::Enter, E::Button::Left, E::ButtonState::Up}, false},
      {{E::Kind::Move, E::Button::Left, E::ButtonState::Up}, false},
      {{E::Kind::Leave, E::Button::Left, E::ButtonState::Up}, false},
  };
  for (const Case& c : cases) {
    platform::headless::HeadlessApp fresh;
    on_tray_icon(fresh, c.event);
    EXPECT_EQ(!fresh.window_calls().empty(), c.shows);
  }
  on_tray_menu(app, "show");
  EXPECT_EQ(app.window_calls(),
            (std::vector<std::string>{"show main", "unminimise main", "focus main"}));
}

// ---- Focus refresh of the code index ----------------------------------------------------------

class Focus : public ShellTest {
 protected:
  // Starts each test with indexing on and two projects, listed in the order in which their scans
  // are expected.
  void SetUp() override {
    set_config([](Config& c) {
      c.settings.indexEnabled = true;
      c.projects = {ProjectEntry{"/p/a", "a", std::nullopt, false},
                    ProjectEntry{"/p/b", "b", std::nullopt, false}};
    });
  }
  // Reading empties the queue, so each call returns just the scans queued since the last one.
  // Scans started by focus are ordinary ones, never forced.
  std::vector<std::string> scanned() {
    std::vector<std::string> paths;
    for (const auto& s : queued_scans()) {
      EXPECT_FALSE(s.force);
      paths.push_back(s.project);
    }
    return paths;
  }
  const std::vector<std::string> kBoth = {"/p/a", "/p/b"};
};

// The 30 s run from the last refresh that happened, not from the last focus. 1'029'999 is 29'999
// ms after the first and is refused; 1'030'000 is exactly 30'000 ms after it and passes, despite
// the refused focus in between. At 5'000 a plain unsigned subtraction would wrap to a huge age,
// and the step requires that no refresh follows.
TEST_F(Focus, AtMostOneRefreshIn30Seconds) {
  struct Step {
    uint64_t now;
    bool gained;
    bool refreshes;
  };
  const Step steps[] = {
      {1'000'000, true, true},    // the first focus after start always refreshes
      {1'010'000, true, false},   // 10 s later
      {1'020'000, false, false},  // focus lost
      {1'029'999, true, false},
      {1'030'000, true, true},    // 30 s after the first
      {1'030'001, true, false},
      {5'000, true, false},       // the clock went back: no negative age
  };
  for (const Step& s : steps) {
    now = s.now;
    app.focus_changed("main", s.gained);
    EXPECT_EQ(scanned(), s.refreshes ? kBoth : std::vector<std::string>{}) << s.now;
  }
  // The refused steps, including the one with the clock set back, left the recorded time alone.
  EXPECT_EQ(index->lastFocusRefreshMs, 1'030'000u);
}

TEST_F(Focus, IndexingOffSendsNothingAndKeepsTheTime) {
  set_config([](Config& c) { c.settings.indexEnabled = false; });
  // 100 s is well past the 30 s limit counted from 0, so it is the switch and not the interval
  // that holds the scans back.
  now = 100'000;
  app.focus_changed("main", true);
  EXPECT_TRUE(scanned().empty());
  // The time stays at 0, so a focus gained while indexing is off does not delay the first refresh
  // after it is turned on.
  EXPECT_EQ(index->lastFocusRefreshMs, 0u);
}

TEST_F(Focus, NoProjectsStillRecordsTheRefresh) {
  set_config([](Config& c) { c.projects.clear(); });
  now = 100'000;
  app.focus_changed("main", true);
  EXPECT_TRUE(scanned().empty());
  // An empty list counts as a refresh: the time moves even though no scan is queued.
  EXPECT_EQ(index->lastFocusRefreshMs, 100'000u);
}

}  // namespace
}  // namespace quelt_lib::shell_test
