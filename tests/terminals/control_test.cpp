// Input, resize, kill, removal and stop-all: the input rules in their order, the Ctrl-C rule,
// the deferral of application input during an account switch, and ending terminals.
#include <future>
#include <thread>

#include "core/fs.hpp"
#include "terminals/phone.hpp"
#include "terminals/pty_control.hpp"
#include "agy/cli.hpp"
#include "terminal_fixture.hpp"

namespace quelt_test {
namespace {

namespace pty = quelt_lib::pty;
namespace terminals = quelt_lib::terminals;
namespace as = quelt_lib::account_switch;

class ControlTest : public TerminalTest {
 public:
  // Puts a fresh record with id "s" in place of the present one. The callback runs with the
  // store's lock held, so it must not take that lock itself; fields it leaves alone keep their
  // defaults.
  void set_record(const std::function<void(as::AccountSwitchRecord&)>& change) {
    std::lock_guard lock(switchStore->mu);
    as::AccountSwitchRecord record;
    record.id = "s";
    change(record);
    switchStore->state.record = record;
  }
};

TEST_F(ControlTest, WriteChecksTheSessionThenTheGenerationThenTheKindOfInput) {
  struct Case {
    std::string name;
    std::string tab;
    // None and Zero are different inputs: None passes an empty optional, which typed input may do,
    // while Zero passes a real 0, which is refused as a wrong generation.
    enum { None, Current, Zero, Stale } gen;
    bool application;
    std::string expected;  // "" : written
  };
  // The first row breaks two rules at once, a missing terminal and a missing generation, and
  // expects the message about the terminal, which pins the order of those checks. The Codex and
  // login rows give the current generation, so only the kind of input can refuse them.
  const Case cases[] = {
      {"no terminal, application input without a generation", "none", Case::None, true, "终端进程已退出。"},
      {"generation 0", "agy", Case::Zero, false, "终端进程代次已改变。"},
      {"an earlier generation", "agy", Case::Stale, true, "终端进程代次已改变。"},
      {"application input without a generation", "agy", Case::None, true, "应用代发必须绑定进程代次。"},
      {"application input into the login terminal", "login", Case::Current, true, "换登终端只接受人工输入。"},
      {"application input into Codex", "codex", Case::Current, true, "外部终端只接受人工输入。"},
      {"typed input into Codex", "codex", Case::Current, false, ""},
      {"typed input into the login terminal", "login", Case::None, false, ""},
      {"typed input without a generation", "agy", Case::None, false, ""},
      {"application input with the right generation", "agy", Case::Current, true, ""},
  };
  std::map<std::string, uint64_t> gens;
  // As used here, the first flag is false for the Codex terminal and the second is true for the
  // login terminal.
  gens["agy"] = put_fake_session("agy", true, false);
  gens["login"] = put_fake_session("login", true, true);
  gens["codex"] = put_fake_session("codex", false, false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<uint64_t> gen;
    if (c.gen == Case::Current) gen = gens[c.tab];
    if (c.gen == Case::Zero) gen = 0;
    if (c.gen == Case::Stale) gen = gens[c.tab] - 1;
    // A two-byte character, an escape sequence and a carriage return: the input has to arrive byte
    // for byte, without translation.
    auto written = terminals::pty_write(*app, *switchStore, c.tab, "é\x1b[A\r", gen, c.application);
    if (c.expected.empty()) {
      EXPECT_TRUE(written.ok()) << written.error();
      EXPECT_EQ(read_written(c.tab), "é\x1b[A\r");
    } else {
      ASSERT_FALSE(written.ok());
      EXPECT_EQ(written.error(), c.expected);
      // Reading takes the bytes out, so each row sees only what its own write left.
      EXPECT_EQ(read_written(c.tab), "");
    }
  }
}

TEST_F(ControlTest, ApplicationInputWaitsWhileASwitchHoldsIt) {
  struct Case {
    std::string name;
    std::function<void(ControlTest&)> prepare;
    bool deferred;
  };
  // The lambdas get the fixture as a parameter because the table is built once and each row
  // changes the store only when its turn comes.
  const Case cases[] = {
      {"no switch", [](auto&) {}, false},
      {"a switch waiting for exits",
       [](auto& t) { t.set_record([](auto& r) { r.stage = as::AccountSwitchStage::AwaitingExits; }); }, true},
      {"a completed switch", [](auto& t) { t.set_record([](auto& r) { r.stage = as::AccountSwitchStage::Completed; }); },
       false},
      {"a canceled switch", [](auto& t) { t.set_record([](auto& r) { r.stage = as::AccountSwitchStage::Canceled; }); },
       false},
      {"a switch reusing the present login",
       [](auto& t) {
         // This row and the next differ only in loginTabId. With "other" the input to tab "agy"
         // passes; with "agy" it is held back, although stage and reuse flag are the same.
         t.set_record([](auto& r) {
           r.stage = as::AccountSwitchStage::Resuming;
           r.reusedExistingLogin = true;
           r.loginTabId = "other";
         });
       },
       false},
      {"a switch reusing the login of this very tab",
       [](auto& t) {
         t.set_record([](auto& r) {
           r.stage = as::AccountSwitchStage::Resuming;
           r.reusedExistingLogin = true;
           r.loginTabId = "agy";
         });
       },
       true},
      {"a paused tab, even with no switch",
       [](auto& t) {
         // No record is set here: a recovery entry with a pause reason, keyed by the tab, is
         // enough to hold input back.
         std::lock_guard lock(t.switchStore->mu);
         as::QueueRecovery recovery;
         recovery.pauseReason = as::PauseReason::Switching;
         t.switchStore->state.recoveries["agy"] = recovery;
       },
       true},
      {"the source tab of a paused queue",
       [](auto& t) {
         // A completed switch alone lets input through, as the third row shows. Here the paused
         // queue together with the matching source tab makes the difference.
         t.set_record([](auto& r) {
           r.stage = as::AccountSwitchStage::Completed;
           r.queuePaused = true;
           r.source = as::AccountSwitchSource{};
           r.source->tabId = "agy";
         });
       },
       true},
  };
  const uint64_t gen = put_fake_session("agy", true, false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Clears the record and the recoveries, or a paused tab from one row would hold back the
      // next. The lock ends with this block because prepare takes it again.
      std::lock_guard lock(switchStore->mu);
      switchStore->state = {};
    }
    c.prepare(*this);
    auto written = terminals::pty_write(*app, *switchStore, "agy", "go", gen, true);
    EXPECT_EQ(!written.ok(), c.deferred);
    if (c.deferred) {
      EXPECT_EQ(written.error(), "本机 agy 账号切换期间暂缓应用代发输入。");
    }
    // Held back means refused: none of the text reaches the terminal, and the later read shows "t"
    // alone, so it is not delivered afterwards either.
    EXPECT_EQ(read_written("agy"), c.deferred ? "" : "go");
    // Typed input is never held back.
    EXPECT_TRUE(terminals::pty_write(*app, *switchStore, "agy", "t", gen, false).ok());
    EXPECT_EQ(read_written("agy"), "t");
  }
}

TEST_F(ControlTest, ALoneCtrlCCancelsThePendingContinuationThenIsWritten) {
  struct Case {
    std::string data;
    bool asked;
  };
  put_fake_session("t", true, false);
  engineering.set_cancel_answer(true);
  // Only input of exactly one byte, 0x03, asks for a cancellation. Two of them, or one followed by
  // a letter, are plain input.
  for (const Case& c : {Case{"\x03", true}, Case{"\x03\x03", false}, Case{"\x03q", false}, Case{"q", false}}) {
    // The list of cancellations grows across the rows, so each row compares the increase and not
    // the total.
    const size_t before = engineering.cancelled().size();
    ASSERT_TRUE(terminals::pty_write(*app, *switchStore, "t", c.data, std::nullopt, false).ok());
    EXPECT_EQ(engineering.cancelled().size() - before, c.asked ? 1u : 0u);
    EXPECT_EQ(read_written("t"), c.data);
  }
  // Of the four rows only the first asked, and the answer was that something was cancelled, so
  // state was published once.
  EXPECT_EQ(engineering.emitted(), std::vector<std::string>{"t"});
  // Nothing cancelled: no state to publish.
  engineering.set_cancel_answer(false);
  ASSERT_TRUE(terminals::pty_write(*app, *switchStore, "t", "\x03", std::nullopt, false).ok());
  EXPECT_EQ(engineering.emitted().size(), 1u);
  // The rule runs before the write, whatever the write does: a terminal that is gone never gets there.
  const size_t before = engineering.cancelled().size();
  EXPECT_FALSE(terminals::pty_write(*app, *switchStore, "gone", "\x03", std::nullopt, false).ok());
  EXPECT_EQ(engineering.cancelled().size(), before);
}

TEST_F(ControlTest, ResizeFollowsTheDesktopUnlessAPhoneViewsTheTab) {
  // Set before the spawn, so that the child starts with it in its environment.
  ScopedEnv echo{"QUELT_STANDIN_ECHO", "1"};
  auto gen = spawn(request("t", fresh_dir("resize").string()));
  ASSERT_TRUE(gen.ok()) << gen.error();
  ASSERT_TRUE(ui.wait_output("t", *gen, "ready"));
  // The size that the next "size" line reports.
  auto size_is = [&](const std::string& expected) {
    // Remembers where the output ended, so the search skips the "size:" lines of earlier calls and
    // cannot take an old answer for the new one.
    const size_t before = ui.output_of("t", *gen).size();
    EXPECT_TRUE(terminals::pty_write(*app, *switchStore, "t", "size\n", std::nullopt, false).ok());
    auto reported = [&](const std::string& out) -> std::optional<std::string> {
      const size_t at = out.find("size:", before);
      if (at == std::string::npos) return std::nullopt;
      // Output may arrive in pieces. Without the line end the number could be cut short, so an
      // unfinished line counts as not yet reported.
      const size_t end = out.find("\r\n", at);
      if (end == std::string::npos) return std::nullopt;
      return out.substr(at, end - at);
    };
    EXPECT_TRUE(ui.wait_until([&](const std::vector<Event>& events) {
      return reported(output_in(events, "t", *gen)).has_value();
    }));
    EXPECT_EQ(reported(ui.output_of("t", *gen)), "size:" + expected);
  };
  // The call takes columns first, the report gives rows first: 100, 40 is read back as "40 100".
  terminals::pty_resize(*app, "t", 100, 40);
  size_is("40 100");
  // A zero in either dimension drops the whole call; the other number, 50 or 90, is not applied on
  // its own.
  terminals::pty_resize(*app, "t", 0, 50);
  terminals::pty_resize(*app, "t", 90, 0);
  size_is("40 100");
  terminals::pty_mark_viewer(*app, "t");
  // With a viewer marked, the desktop's 70 by 20 is ignored and the size stays at 40 rows and 100
  // columns.
  terminals::pty_resize(*app, "t", 70, 20);
  size_is("40 100");
  terminals::pty_resize_tab(*app, "t", 60, 10);  // the phone's own resize
  size_is("10 60");
  terminals::pty_release_viewer(*app, "t");
  // After the release the desktop's resize counts again.
  terminals::pty_resize(*app, "t", 132, 43);
  size_is("43 132");
}

TEST_F(ControlTest, KillHangsUpRemovesTheSettingsFileAndRefusesLaterInput) {
  ScopedEnv wait{"QUELT_STANDIN_WAIT", "1"};
  auto gen = spawn(request("t", fresh_dir("kill").string()));
  ASSERT_TRUE(gen.ok()) << gen.error();
  ASSERT_TRUE(ui.wait_output("t", *gen, "waiting"));
  // The file name joins tab and generation, so generation 5 of tab "t" would have "t-5.json".
  const fs::path settings = test_root() / "run/quelt/session-settings" / ("t-" + std::to_string(*gen) + ".json");
  ASSERT_TRUE(fs::exists(settings));
  terminals::pty_kill(*app, "t");
  // Checked before the exit event is awaited: the file must be gone when pty_kill returns. The
  // same holds for the refusal of input below.
  EXPECT_FALSE(fs::exists(settings));
  auto written = terminals::pty_write(*app, *switchStore, "t", "x", std::nullopt, false);
  EXPECT_EQ(written.error(), "终端进程已退出。");
  auto exit = ui.wait_exit("t", *gen);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->value().find("exitCode")->uint_value(), 1u);
  // A terminal ended by a kill reports its exit but raises no notification.
  EXPECT_TRUE(ui.notifications().empty());
  // The engineering record went with it, and killing a tab that has no terminal is no error.
  EXPECT_EQ(engineering.ended().front(), "t");
  terminals::pty_kill(*app, "never");
  // The engineering side is told even for a tab without a terminal.
  EXPECT_EQ(engineering.ended().back(), "never");
}

// A child that stops reading fills its input buffer; a write into it then waits without holding
// the table, so other terminals take input and the stalled one can still be killed, which ends
// the waiting write with an error.
TEST_F(ControlTest, AWriteIntoAStalledTerminalHoldsOnlyThatTerminal) {
  put_fake_session("stalled", true, false);
  put_fake_session("other", true, false);
  const std::string big(1 << 20, 'x');  // far more than a pipe holds
  std::promise<quelt_lib::core::Status> stalled;
  auto stalledDone = stalled.get_future();
  // Writes on a second thread, because this call blocks once the pipe is full and nobody reads it.
  std::thread writer([&] { stalled.set_value(terminals::pty_write(*app, *switchStore, "stalled", big, std::nullopt, false)); });
  // Still unfinished after 300 ms: the write is stuck, which the checks below depend on.
  ASSERT_EQ(stalledDone.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);

  // Would hang here if the stuck write kept the session table locked.
  EXPECT_TRUE(terminals::pty_write(*app, *switchStore, "other", "typed", std::nullopt, false).ok());
  EXPECT_EQ(read_written("other"), "typed");
  terminals::pty_resize(*app, "other", 100, 30);

  // The kill has to come before the join, since nothing drains the stalled pipe and the writer
  // would not return otherwise.
  terminals::pty_kill(*app, "stalled");
  ASSERT_EQ(stalledDone.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  EXPECT_FALSE(stalledDone.get().ok());
  writer.join();
  EXPECT_EQ(terminals::pty_write(*app, *switchStore, "stalled", "x", std::nullopt, false).error(), "终端进程已退出。");
}

// A write admitted behind a stalled one waits for it instead of cutting into its bytes.
TEST_F(ControlTest, AWriteQueuedBehindAStalledOneLandsAfterIt) {
  put_fake_session("t", true, false);
  // Large enough that the first write is still waiting for room when the second one starts.
  const std::string fill(200000, 'a');
  std::thread first([&] { (void)terminals::pty_write(*app, *switchStore, "t", fill, std::nullopt, false); });
  // Bytes in the pipe show that the first write has been admitted and is under way.
  std::string got;
  while (got.empty()) got = read_written("t");
  std::thread second([&] { (void)terminals::pty_write(*app, *switchStore, "t", "B", std::nullopt, false); });
  // Draining the pipe is what lets both writes finish, so all 200001 bytes are read before the
  // joins.
  while (got.size() < fill.size() + 1) {
    std::string more = read_written("t");
    if (more.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    got += more;
  }
  first.join();
  second.join();
  // Fails if "B" lands anywhere but at the very end.
  EXPECT_EQ(got, fill + "B");
}

TEST_F(ControlTest, StopAllEmptiesTheTableBeforeAnyProcessEnds) {
  ScopedEnv wait{"QUELT_STANDIN_WAIT", "1"};
  std::map<std::string, uint64_t> gens;
  for (const char* tab : {"a", "b", "c"}) {
    auto gen = spawn(request(tab, fresh_dir(tab).string()));
    ASSERT_TRUE(gen.ok()) << gen.error();
    gens[tab] = *gen;
    ASSERT_TRUE(ui.wait_output(tab, *gen, "waiting"));
  }
  terminals::stop_all_ptys(*app);
  // The count is 0 as soon as the call returns, before any exit event has been awaited.
  EXPECT_EQ(terminals::active_session_count(*app), 0u);
  for (const auto& [tab, gen] : gens) ASSERT_TRUE(ui.wait_exit(tab, gen)) << tab;
  EXPECT_TRUE(ui.notifications().empty());
  terminals::stop_all_ptys(*app);  // nothing left: nothing happens
}

// Byte order puts "tab-10" before "tab-2", because '1' sorts before '2'; the numbers are not
// compared as numbers. The Codex terminal "c" and the login terminal "d" are left out.
TEST_F(ControlTest, TabsForASwitchAreTheLocalAgyTerminalsInByteOrder) {
  put_fake_session("tab-2", true, false);
  put_fake_session("tab-10", true, false);
  put_fake_session("b", true, false);
  put_fake_session("a", true, false);
  put_fake_session("c", false, false);
  put_fake_session("d", true, true);
  EXPECT_EQ(terminals::pty_tabs_for_switch(*app), (std::vector<std::string>{"a", "b", "tab-10", "tab-2"}));
}

TEST_F(ControlTest, UpdateRefusesWhileAnyTerminalRuns) {
  // A Codex terminal blocks the agy update as well, since the count does not look at the engine.
  put_fake_session("codex", false, false);
  auto refused = quelt_lib::runtime::agy_update("", terminals::active_session_count(*app));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "仍有 1 个会话在运行，请先关闭所有终端标签再执行更新（agy 可执行文件被占用时无法替换）");
}

}  // namespace
}  // namespace quelt_test

namespace quelt_test {
namespace {

TEST_F(ControlTest, LookupByTabAndGenerationFindsOnlyTheCurrentIncarnation) {
  // Returns 0 when nothing matches. The lock is given back when the lambda ends, so the lookups
  // can follow one another.
  auto lookup = [&](const std::string& tab, uint64_t gen) {
    auto current = pty::lock_session_if_current(app->sessions->mu, app->sessions->value, tab, gen);
    return current ? current->session->ptyGen : 0;
  };
  EXPECT_EQ(lookup("t", 1), 0u) << "empty table";
  const uint64_t old = put_fake_session("t", true, false);
  // A second session under the same tab replaces the first, whose generation must then no longer
  // be found.
  const uint64_t now = put_fake_session("t", true, false);
  EXPECT_EQ(lookup("t", now), now);
  EXPECT_EQ(lookup("t", old), 0u);
  EXPECT_EQ(lookup("t", 0), 0u);
  EXPECT_EQ(lookup("u", now), 0u);
  // The table stays locked while the caller holds the result.
  auto free_elsewhere = [&] {
    bool got = false;
    // Needs a thread of its own, because a thread may not try a plain mutex it already holds. The
    // join makes the result safe to read.
    std::thread([&] {
      got = app->sessions->mu.try_lock();
      if (got) app->sessions->mu.unlock();
    }).join();
    return got;
  };
  {
    // The block sets the lifetime of the result, and the lock goes with it: taken inside, free
    // right after.
    auto current = pty::lock_session_if_current(app->sessions->mu, app->sessions->value, "t", now);
    ASSERT_TRUE(current);
    EXPECT_FALSE(free_elsewhere());
  }
  EXPECT_TRUE(free_elsewhere());
}

}  // namespace
}  // namespace quelt_test
