// Desktop notifications about sessions: focus, settings and per-(session, kind) cooldowns on a
// clock the test moves by hand.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "ipc/ui_events.hpp"
#include "notify/notify.hpp"
#include "state/app_state.hpp"
#include "support/ui_capture.hpp"

namespace quelt_test {
namespace {

using namespace std::chrono_literals;
using quelt_lib::hooks::NotifyKind;
using quelt_lib::hooks::notify_from_hook;

// The notifications shown while it lives, and the main window's focus as the test sets it.
class UiRecorder {
 public:
  // Both callbacks capture this and are installed process-wide, so the recorder must stay at one
  // address and the destructor has to replace the sink before the members go away.
  UiRecorder() {
    quelt_lib::ipc::UiSink sink;
    sink.notify = [this](std::string title, std::string body) {
      std::lock_guard lock(mu_);
      shown_.push_back({std::move(title), std::move(body)});
    };
    sink.mainWindowFocused = [this] {
      std::lock_guard lock(mu_);
      return focused_;
    };
    quelt_lib::ipc::set_ui_sink(std::move(sink));
  }
  ~UiRecorder() { quelt_lib::ipc::set_ui_sink({}); }
  void set_focused(bool focused) {
    std::lock_guard lock(mu_);
    focused_ = focused;
  }
  // Returns a copy made under the lock, so a test can index or compare it while further
  // notifications arrive.
  std::vector<Shown> notifications() const {
    std::lock_guard lock(mu_);
    return shown_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Shown> shown_;
  // Unfocused by default, because a focused window suppresses the hook notifications that most
  // tests count.
  bool focused_ = false;
};

// Each test gets a fresh recorder, clock, app state and cooldown map. Nothing moves the clock but
// the test itself, so two calls without an advance between them happen at the same instant.
class NotifyTest : public ::testing::Test {
 protected:
  NotifyTest()
      : app(std::make_shared<quelt_lib::AppState>(quelt_lib::default_config())),
        cooldowns(std::make_shared<quelt_lib::hooks::NotifyCooldowns>(clock)) {}

  // The defaults suit tests that care only about key and kind; an empty waiting or end text makes
  // the body fall back to the kind's own text.
  void notify(const std::string& key, NotifyKind kind, const std::string& cwd = "/w/proj",
              const std::string& waiting = "", const std::string& end = "") {
    notify_from_hook(*app, *cooldowns, key, cwd, kind, waiting, end);
  }
  size_t shown() const { return ui.notifications().size(); }

  UiRecorder ui;
  // Must be declared before cooldowns: members are initialized in declaration order, and the
  // constructor passes this clock to NotifyCooldowns.
  std::shared_ptr<quelt_lib::core::ManualClock> clock = std::make_shared<quelt_lib::core::ManualClock>();
  std::shared_ptr<quelt_lib::AppState> app;
  std::shared_ptr<quelt_lib::hooks::NotifyCooldowns> cooldowns;
};

// The window runs from the last notification shown, not from the last attempt. In the first
// scenario Done is shown at 0 ms and refused at 2000 ms; 3500 ms is only 1500 ms after the refusal
// but past 3 s from the shown one, so it appears. The end of the window is inclusive: an Error is
// refused at 29999 ms and shown at 30000 ms. An empty session key has a cooldown like any other.
TEST_F(NotifyTest, CooldownsCountPerSessionAndKindFromTheLastShownOne) {
  struct Step {
    std::chrono::milliseconds at;  // since the scenario began
    std::string key;
    NotifyKind kind;
    bool shown;
  };
  struct Scenario {
    const char* name;
    std::vector<Step> steps;
  } scenarios[] = {
      {"done within 3 s, then after",
       {{0ms, "s1", NotifyKind::Done, true}, {2000ms, "s1", NotifyKind::Done, false},
        {3500ms, "s1", NotifyKind::Done, true}}},
      {"the kind is part of the key",
       {{0ms, "s1", NotifyKind::Waiting, true}, {500ms, "s1", NotifyKind::Done, true},
        {20500ms, "s1", NotifyKind::Waiting, false}, {30000ms, "s1", NotifyKind::Waiting, true}}},
      {"errors wait 30 s",
       {{0ms, "s1", NotifyKind::Error, true}, {29999ms, "s1", NotifyKind::Error, false},
        {30000ms, "s1", NotifyKind::Error, true}}},
      {"sessions apart",
       {{0ms, "a", NotifyKind::Done, true}, {0ms, "b", NotifyKind::Done, true}, {1ms, "", NotifyKind::Done, true},
        {2ms, "", NotifyKind::Done, false}}},
  };
  for (const Scenario& s : scenarios) {
    // Scenarios reuse the key s1, so entries left by the previous one would refuse the first step
    // of the next.
    cooldowns->lastShown.clear();
    clock->advance(1h);
    const auto start = clock->now();
    for (const Step& step : s.steps) {
      // Step times are offsets from start, while advance() takes a difference. Going from the 2000
      // ms step to the 3500 ms step therefore moves the clock by 1500 ms, and two steps at 0 ms
      // move it by nothing.
      clock->advance(start + step.at - clock->now());
      const size_t before = shown();
      notify(step.key, step.kind);
      EXPECT_EQ(shown() - before, step.shown ? 1u : 0u) << s.name << " at " << step.at.count() << " ms";
    }
  }
}

// The clock reads 10 s, then 5 s, then 65 s. The second call finds a stored time 5 s in the future
// and is refused; the third comes 55 s after the stored time and is shown, giving two in total.
TEST_F(NotifyTest, AStoredTimeAfterNowHoldsTheNotificationBack) {
  clock->advance(10s);
  notify("s", NotifyKind::Done);
  clock->advance(-5s);
  notify("s", NotifyKind::Done);
  clock->advance(60s);
  notify("s", NotifyKind::Done);
  EXPECT_EQ(shown(), 2u);
}

// A suppressed notification must leave no entry in the map. The clock never moves here, so any
// recorded refusal would block the call that follows it.
TEST_F(NotifyTest, FocusAndSettingsSuppressWithoutStartingACooldown) {
  ui.set_focused(true);
  notify("s", NotifyKind::Done);
  EXPECT_EQ(shown(), 0u);
  ui.set_focused(false);
  notify("s", NotifyKind::Done);
  EXPECT_EQ(shown(), 1u);

  struct Case {
    NotifyKind kind;
    // A pointer to member lets one loop switch off the setting that belongs to each kind.
    bool quelt_lib::Settings::*setting;
  } cases[] = {
      {NotifyKind::Waiting, &quelt_lib::Settings::notifyOnAttention},
      {NotifyKind::Done, &quelt_lib::Settings::notifyOnDone},
      {NotifyKind::Error, &quelt_lib::Settings::notifyOnError},
  };
  for (const Case& c : cases) {
    // Drops the Done entry left by the focus part, or by the previous case, so that the emptiness
    // check below sees only what this case records.
    cooldowns->lastShown.clear();
    const size_t before = shown();
    app->config.value.settings.*c.setting = false;
    notify("k", c.kind);
    EXPECT_EQ(shown(), before);
    EXPECT_TRUE(cooldowns->lastShown.empty());
    app->config.value.settings.*c.setting = true;
    notify("k", c.kind);  // at once: the refused one was not recorded
    EXPECT_EQ(shown(), before + 1);
  }
}

// The title takes the last folder of the path. A trailing slash or "/." is ignored, so
// "/Users/a/proj/." gives proj; "/" stays as it is, an empty path gives QUELT, and a path ending
// in ".." is shown whole. A waiting or end text, when given, replaces the kind's default body.
TEST_F(NotifyTest, TitlesNameTheFolderAndBodiesFallBackToTheKindsText) {
  struct Case {
    std::string cwd;
    NotifyKind kind;
    std::string waiting, end;
    Shown want;
  } cases[] = {
      {"/Users/a/proj/", NotifyKind::Done, "", "", {"proj - 回合结束", "Antigravity 已完成本轮任务"}},
      {"/Users/a/proj/.", NotifyKind::Done, "", "全部完成", {"proj - 回合结束", "全部完成"}},
      {"/", NotifyKind::Done, "", "", {"/ - 回合结束", "Antigravity 已完成本轮任务"}},
      {"", NotifyKind::Done, "", "", {"QUELT - 回合结束", "Antigravity 已完成本轮任务"}},
      {"/a/b/..", NotifyKind::Error, "", "", {"/a/b/.. - 回合异常", "Antigravity 本轮执行出错"}},
      {"rel/项目", NotifyKind::Waiting, "", "", {"项目 - 等待处理", "Antigravity 正在等待你的确认或输入"}},
      {"/w/x", NotifyKind::Waiting, "Antigravity 正在等待你回答问题", "",
       {"x - 等待处理", "Antigravity 正在等待你回答问题"}},
      {"/w/x", NotifyKind::Error, "", "工具失败", {"x - 回合异常", "工具失败"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A new key per case keeps cooldowns out of the way, since several cases share the kind Done
    // and the clock stands still.
    notify("key-" + std::to_string(++n), c.kind, c.cwd, c.waiting, c.end);
    ASSERT_EQ(shown(), static_cast<size_t>(n));
    EXPECT_EQ(ui.notifications().back(), c.want) << c.cwd;
  }
}

// With 1024 old entries the new one makes 1025, which passes the limit, and the hour-old ones are
// dropped, leaving 1. With 1000 the total is 1001, so the old entries stay although they are just
// as stale.
TEST_F(NotifyTest, OldEntriesArePrunedOnlyOnceTheMapPasses1024) {
  struct Case {
    size_t recorded;
    size_t after;
  } cases[] = {{1024, 1}, {1000, 1001}};
  for (const Case& c : cases) {
    cooldowns->lastShown.clear();
    const auto old = clock->now();
    for (size_t i = 0; i < c.recorded; ++i) cooldowns->lastShown[{"old-" + std::to_string(i), NotifyKind::Done}] = old;
    // An hour puts the old entries far beyond the 30 s window, so age does not hinder their
    // removal.
    clock->advance(1h);
    notify("new", NotifyKind::Done);
    EXPECT_EQ(cooldowns->lastShown.size(), c.after) << c.recorded;
  }
}

// These calls ignore focus and cooldowns: the window is focused and the same text is shown twice
// in a row. The flag picks the setting, true for notifyOnAttention and false for notifyOnDone. The
// fourth call is dropped with attention off, while the last one appears because only done is on
// again.
TEST_F(NotifyTest, PlainNotificationsFollowOneSettingAndNothingElse) {
  ui.set_focused(true);
  quelt_lib::hooks::notify_desktop(*app, true, "交付", "需要确认");
  quelt_lib::hooks::notify_desktop(*app, true, "交付", "需要确认");
  app->config.value.settings.notifyOnDone = false;
  quelt_lib::hooks::notify_desktop(*app, false, "交付", "完成");
  app->config.value.settings.notifyOnAttention = false;
  quelt_lib::hooks::notify_desktop(*app, true, "交付", "需要确认");
  app->config.value.settings.notifyOnDone = true;
  quelt_lib::hooks::notify_desktop(*app, false, "计划任务", "完成");
  EXPECT_EQ(ui.notifications(), (std::vector<Shown>{{"交付", "需要确认"}, {"交付", "需要确认"}, {"计划任务", "完成"}}));
}

TEST_F(NotifyTest, EachKindReadsItsOwnSetting) {
  using quelt_lib::hooks::NotifyKind;
  struct Case {
    bool attention, done, error;
    std::vector<Shown> shown;
  };
  const Case cases[] = {
      {true, true, true, {{"w", ""}, {"d", ""}, {"e", ""}}},
      {false, true, true, {{"d", ""}, {"e", ""}}},
      {true, false, true, {{"w", ""}, {"e", ""}}},
      {true, true, false, {{"w", ""}, {"d", ""}}},
  };
  size_t seen = 0;
  for (const Case& c : cases) {
    auto& settings = app->config.value.settings;
    settings.notifyOnAttention = c.attention;
    settings.notifyOnDone = c.done;
    settings.notifyOnError = c.error;
    // None is sent in every case, also with all three settings on, and must never show up.
    for (auto [kind, title] : {std::pair{NotifyKind::Waiting, "w"}, std::pair{NotifyKind::Done, "d"},
                               std::pair{NotifyKind::Error, "e"}, std::pair{NotifyKind::None, "n"}}) {
      quelt_lib::hooks::notify_desktop(*app, kind, title, "");
    }
    const std::vector<Shown> all = ui.notifications();
    // The recorder keeps everything since the test began, so only the part after the first seen
    // entries belongs to this case.
    EXPECT_EQ(std::vector<Shown>(all.begin() + static_cast<long>(seen), all.end()), c.shown);
    seen = all.size();
  }
}

}  // namespace
}  // namespace quelt_test
