// The in-process desktop that other modules' tests drive: it must record faithfully and hand the
// hooks exactly what the real window layer would.
#include "platform/headless/headless_app.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quelt_lib::platform::headless {
namespace {

// Interleaving between the senders is left open; only the order within one thread is checked. Each
// thread uses its own event name, so its payloads can be picked out of the shared record.
TEST(HeadlessApp, RecordsEmitsFromEveryThreadInEachThreadsOrder) {
  HeadlessApp app;
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    // `t` is copied because the loop variable moves on while the thread runs; `app` can be a
    // reference because it outlives the joins.
    senders.emplace_back([&app, t] {
      for (int i = 0; i < 50; ++i) {
        // A failed ASSERT inside the lambda leaves only that thread's lambda, not the test; the
        // wait and the totals below then show the gap.
        ASSERT_TRUE(app.emit("tick-" + std::to_string(t), std::to_string(i)));
      }
    });
  }
  // Joining comes before the next ASSERT, which may return early: destroying a thread that is
  // still joinable would terminate the process.
  for (std::thread& s : senders) s.join();
  ASSERT_TRUE(app.wait_for_emits(200));
  std::vector<int> next(4, 0);
  for (const EmittedEvent& e : app.emitted()) {
    // The sender is the last character of the name, so "tick-2" gives 2. This holds for single
    // digits only; ten or more threads would need real parsing.
    int t = e.name.back() - '0';
    EXPECT_EQ(e.payload, std::to_string(next[t])) << e.name;
    ++next[t];
  }
  // The loop alone would pass if a thread's last events were lost, or if nothing was recorded at
  // all; the totals rule that out.
  EXPECT_EQ(next, (std::vector<int>{50, 50, 50, 50}));
}

TEST(HeadlessApp, FailingEmitsRecordNothing) {
  HeadlessApp app;
  app.fail_emits("event loop gone");
  core::Status sent = app.emit("app-quitting", "1");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "event loop gone");
  // Lifting the failure must not replay the refused event: payload "1" is gone for good and only
  // "2" is recorded.
  app.fail_emits(std::nullopt);
  EXPECT_TRUE(app.emit("app-quitting", "2"));
  ASSERT_EQ(app.emitted().size(), 1u);
  EXPECT_EQ(app.emitted()[0].payload, "2");
}

TEST(HeadlessApp, WindowCallsAreLoggedAndChangeTheWindow) {
  HeadlessApp app({"main", "preview"});
  EXPECT_TRUE(app.has_window("main"));
  EXPECT_FALSE(app.has_window("other"));
  EXPECT_TRUE(app.hide_window("main"));
  EXPECT_FALSE(app.window_visible("main"));
  EXPECT_TRUE(app.show_window("main"));
  EXPECT_TRUE(app.unminimise_window("main"));
  EXPECT_TRUE(app.focus_window("main"));
  EXPECT_TRUE(app.window_visible("main"));
  EXPECT_TRUE(app.is_window_focused("main"));
  EXPECT_FALSE(app.is_window_focused("preview"));
  // An unknown label is an error to the caller, yet the attempt still enters the log as "show
  // other".
  core::Status missing = app.show_window("other");
  EXPECT_FALSE(missing);
  app.fail_window_calls("busy");
  EXPECT_FALSE(app.hide_window("preview"));
  EXPECT_TRUE(app.window_visible("preview"));  // a failed call changes nothing
  // The log holds attempts in call order, failed ones included, while the queries (`has_window`,
  // `window_visible`, `is_window_focused`) leave no entry.
  EXPECT_EQ(app.window_calls(),
            (std::vector<std::string>{"hide main", "show main", "unminimise main", "focus main",
                                      "show other", "hide preview"}));
}

TEST(HeadlessApp, ExitTakesTheFirstCodeWhileTheLoopRuns) {
  HeadlessApp app;
  app.set_loop_running(false);
  // An exit refused because the loop is not running leaves no code behind, so the later `exit(0)`
  // still counts as the first.
  EXPECT_FALSE(app.exit(3));
  EXPECT_FALSE(app.exit_code());
  app.set_loop_running(true);
  EXPECT_TRUE(app.exit(0));
  // The second call reports success although its code is dropped, so a caller cannot tell from the
  // result whose code won.
  EXPECT_TRUE(app.exit(1));
  EXPECT_EQ(app.exit_code(), 0);
}

// Each hook appends one line to `seen`, so the single comparison at the end checks the arguments
// and the order of the calls together.
TEST(HeadlessApp, HooksGetWhatTheToolkitWouldHandThem) {
  HeadlessApp app;
  std::vector<std::string> seen;
  ShellHooks hooks;
  hooks.setup = [&](App& a) -> core::Status {
    // Comparing addresses shows that the hook receives this very object and not a copy.
    seen.push_back(std::string("setup ") + (&a == &app ? "same app" : "other app"));
    return core::fail("tray failed");
  };
  hooks.on_window_event = [&](App&, const WindowEvent& e) {
    // The parentheses are needed because + binds tighter than ?:. A close request arrives with
    // `focused` false, which is why the expected line reads "close main off".
    seen.push_back((e.kind == WindowEvent::Kind::CloseRequested ? "close " : "focus ") +
                   e.window_label + (e.focused ? " on" : " off"));
  };
  hooks.on_second_instance = [&](App&, const std::vector<std::string>& args,
                                 const std::string& cwd) {
    std::string line = "second";
    for (const std::string& a : args) line += " " + a;
    seen.push_back(line + " in " + cwd);
  };
  app.install(hooks);
  core::Status setup = app.run_setup();
  EXPECT_EQ(setup.error(), "tray failed");
  app.request_close("main");
  app.focus_changed("main", true);
  // `focus_changed` updates the window's own state as well as calling the hook.
  EXPECT_TRUE(app.is_window_focused("main"));
  app.focus_changed("main", false);
  app.second_launch({"/usr/bin/quelt", "--open", "/work/p"}, "/home/u");
  EXPECT_EQ(seen, (std::vector<std::string>{"setup same app", "close main off", "focus main on",
                                            "focus main off",
                                            "second /usr/bin/quelt --open /work/p in /home/u"}));
  // The close itself never happens: the window is still there and shown.
  EXPECT_TRUE(app.window_visible("main"));
}

TEST(HeadlessApp, TrayHandlersAreCalledWithTheChosenItem) {
  HeadlessApp app;
  std::vector<std::string> chosen;
  TrayDefinition tray;
  tray.tooltip = "QUELT";
  // Each item is an id followed by its shown text; `choose_tray_item` goes by the id, and the
  // handler receives that id, not the text.
  tray.items = {{"show", "显示主窗口"}, {"quit", "退出"}};
  tray.on_menu = [&](App& a, const std::string& id) {
    chosen.push_back(id);
    // Exiting through the parameter shows that the handler is given a working app: the code is
    // read back from `app` at the end.
    a.exit(0);
  };
  tray.on_icon = [&](App&, const TrayIconEvent& e) {
    chosen.push_back(e.button == TrayIconEvent::Button::Left ? "left" : "other");
  };
  app.fail_tray("no tray here");
  // A failed creation leaves no tray behind, and the same definition can be used again once the
  // failure is lifted.
  EXPECT_FALSE(app.create_tray(tray));
  EXPECT_FALSE(app.tray());
  app.fail_tray(std::nullopt);
  ASSERT_TRUE(app.create_tray(tray));
  ASSERT_TRUE(app.tray());
  EXPECT_EQ(app.tray()->items.at(1).text, "退出");
  app.choose_tray_item("quit");
  app.tray_icon_event({TrayIconEvent::Kind::Click, TrayIconEvent::Button::Left,
                       TrayIconEvent::ButtonState::Up});
  EXPECT_EQ(chosen, (std::vector<std::string>{"quit", "left"}));
  EXPECT_EQ(app.exit_code(), 0);
}

TEST(HeadlessDialogs, AnswersEachKindFromItsOwnScript) {
  HeadlessDialogs dialogs;
  dialogs.answer_pick(HeadlessDialogs::Kind::Folder, "/work/a");
  // A scripted nullopt is a cancel and takes its place in the queue like a path does.
  dialogs.answer_pick(HeadlessDialogs::Kind::Folder, std::nullopt);
  dialogs.answer_pick(HeadlessDialogs::Kind::Save, "/tmp/out.md");
  dialogs.answer_confirm(true);
  PickOptions folder{"选择信任的本地目录及其子目录", "", "", {}};
  PickOptions save{"导出会话为 Markdown", "", "a.md", {{"Markdown", {"md"}}}};
  // Two folder answers are waiting at this point; asking for a file must neither take one nor use
  // it up.
  EXPECT_EQ(dialogs.pick_file(folder), std::nullopt);  // nothing scripted for files
  EXPECT_EQ(dialogs.pick_folder(folder), "/work/a");
  EXPECT_EQ(dialogs.pick_save_path(save), "/tmp/out.md");
  EXPECT_EQ(dialogs.pick_folder(folder), std::nullopt);  // scripted cancel
  EXPECT_EQ(dialogs.pick_folder(folder), std::nullopt);  // script used up
  EXPECT_TRUE(dialogs.confirm({"打开本地链接", "仅本次允许？", "仅此一次", "取消"}));
  // The one scripted answer is spent, so a confirm without a script counts as refused.
  EXPECT_FALSE(dialogs.confirm({"打开本地链接", "仅本次允许？", "仅此一次", "取消"}));
  std::vector<HeadlessDialogs::Call> calls = dialogs.calls();
  // One file, three folder, one save and two confirm calls make 7, unscripted ones included. Index
  // 2 is therefore the save and index 5 the first confirm.
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_EQ(calls[2].kind, HeadlessDialogs::Kind::Save);
  EXPECT_EQ(calls[2].pick.suggested_name, "a.md");
  EXPECT_EQ(calls[2].pick.filters.at(0).extensions.at(0), "md");
  EXPECT_EQ(calls[5].message.confirm_label, "仅此一次");
}

TEST(HeadlessClipboard, HoldsWhatWasLastPutOn) {
  HeadlessClipboard clipboard;
  // The star unwraps the result, leaving an optional: an empty clipboard is a successful read
  // without a value, not an error.
  EXPECT_EQ(*clipboard.read_text(), std::nullopt);
  // One pixel of four bytes; the explicit length fixes the size of the string.
  clipboard.hold_image(RgbaImage{1, 1, std::string("\x01\x02\x03\xff", 4)});
  ASSERT_TRUE(clipboard.read_image()->has_value());
  ASSERT_TRUE(clipboard.write_text("路径 /a b"));
  EXPECT_EQ(*clipboard.read_text(), "路径 /a b");
  EXPECT_FALSE(clipboard.read_image()->has_value());  // new text replaces the image
  // Both reads fail from here on, although the text is still held.
  clipboard.fail_reads("clipboard locked");
  EXPECT_EQ(clipboard.read_text().error(), "clipboard locked");
  EXPECT_EQ(clipboard.read_image().error(), "clipboard locked");
}

TEST(HeadlessClipboard, ScriptedWriteFailuresTellTheAttemptsApart) {
  HeadlessClipboard clipboard;
  clipboard.fail_writes(3, "busy");
  std::vector<std::string> errors;
  // Each error carries its attempt number, so a test of retrying code can tell which attempt's
  // error was passed on.
  for (int i = 0; i < 3; ++i) errors.push_back(clipboard.write_text("x").error());
  EXPECT_EQ(errors, (std::vector<std::string>{"busy #1", "busy #2", "busy #3"}));
  EXPECT_EQ(clipboard.text(), std::nullopt);
  EXPECT_TRUE(clipboard.write_text("x"));
  EXPECT_EQ(clipboard.text(), "x");
  // Failed attempts count too: 3 refused and 1 accepted.
  EXPECT_EQ(clipboard.write_attempts(), 4);
}

TEST(HeadlessNotifier, ShowsUntilToldToFail) {
  HeadlessNotifier notifier;
  EXPECT_TRUE(notifier.notify("p - 会话异常退出", "agy 进程意外结束（退出码 1）"));
  notifier.fail_with("no notification service");
  EXPECT_EQ(notifier.notify("t", "b").error(), "no notification service");
  // The refused notification is not added to the shown ones.
  ASSERT_EQ(notifier.shown().size(), 1u);
  EXPECT_EQ(notifier.shown()[0].title, "p - 会话异常退出");
}

}  // namespace
}  // namespace quelt_lib::platform::headless
