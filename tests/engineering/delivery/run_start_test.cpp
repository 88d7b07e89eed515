// The start of a delivery run and its finaliser around a scripted runner: registration and its
// refusals, the final stage by who stopped the run, the card, the notification and the event, and
// a final write that meets a busy database.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "core/text.hpp"
#include "run_fixture.hpp"

namespace quelt_test {
namespace {

using namespace delivery_fixture;

// Waits for the run's cancel flag, then fails as a cancelled run does.
d::DeliveryRunner runner_until_cancelled(std::shared_ptr<std::atomic<bool>> started) {
  // The shared pointer is captured by copy, so the flag lives as long as the runner does, even if
  // the test body returns first.
  return [started](d::Record&, const d::RunContext& run) -> quelt_lib::core::Status {
    // Tells the test that the run has really begun, so a stop issued afterwards meets a working
    // runner and not a queued one.
    started->store(true);
    while (!run.cancel->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return quelt_lib::core::fail(d::kRunCanceled);
  };
}

class RunStart : public DeliveryRunTest {};

TEST_F(RunStart, AFailedRunEndsPausedWithItsErrorAsDetailAndCutAsLastErrorAndRaisesAttention) {
  // 6 characters, a newline and 600 more make 607, so the cut to 500 characters has to drop the
  // last 107. The Chinese characters take three bytes each in UTF-8, so a limit counted in bytes
  // would give a much shorter text.
  std::string error = "验收命令失败\n";
  for (int i = 0; i < 600; ++i) error += "长";
  d::set_delivery_runner([error](d::Record& record, const d::RunContext&) -> quelt_lib::core::Status {
    record.repairs = 2;
    // Gives the duration check below its lower bound; a runner that returned at once could be
    // recorded with 0 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return quelt_lib::core::fail(error);
  });
  auto started = d::start_background_delivery(delivery_start(), stored_task("t1"), false);
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(started->stage, "queued");
  EXPECT_EQ(started->detail, "等待后台执行");
  // The run goes on in the background after the start has returned, so the stored record is final
  // only after this wait.
  ASSERT_TRUE(wait_finished("t1"));

  const d::Record r = load("t1");
  EXPECT_EQ(r.task.stage, "paused");
  EXPECT_EQ(r.task.detail, error);
  ASSERT_TRUE(r.task.lastError.has_value());
  EXPECT_EQ(quelt_lib::core::text::char_count(*r.task.lastError), 500u);
  EXPECT_TRUE(error.starts_with(*r.task.lastError));
  EXPECT_EQ(r.task.repairs, 2);
  EXPECT_GE(r.task.durationMs.value_or(0), 20u);
  EXPECT_EQ(stages_told("t1"), (std::vector<std::string>{"queued", "paused"}));

  const auto told = notices();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].title, "proj - 自动任务已暂停");
  // The notification carries just the first line of the error, without the long text after the
  // newline.
  EXPECT_EQ(told[0].body, "验收命令失败");
  const auto card = cards("t1");
  ASSERT_EQ(card.size(), 1u);
  EXPECT_EQ(card[0].summary, "任务暂停，请在原任务中检查原因并决定是否恢复");
  EXPECT_EQ(card[0].title, "自动交付 · 改一行");
  EXPECT_EQ(card[0].stage, "paused");
}

TEST_F(RunStart, ARestartClearsTheLastErrorOfTheRunBefore) {
  d::Record record = stored_task("t1");
  // A leftover error on a paused record. The runner below succeeds and sets no error itself, so an
  // empty field at the end means that the restart dropped this one.
  record.task.lastError = "上一次的错误";
  record.task.stage = "paused";
  ASSERT_TRUE(d::write_delivery_record(record).ok());
  d::set_delivery_runner([](d::Record& r, const d::RunContext&) -> quelt_lib::core::Status {
    return d::set_task_stage(r, d::stage::kReady, "已就绪");
  });
  ASSERT_TRUE(d::start_background_delivery(delivery_start(), load("t1"), false).ok());
  ASSERT_TRUE(wait_finished("t1"));
  EXPECT_FALSE(load("t1").task.lastError.has_value());
}

struct SuccessCase {
  const char* stage;
  std::optional<std::string> commit;
  const char* title;
  const char* body;
  const char* summary;
  const char* commitLine;  // "" when the card has none
};

TEST_F(RunStart, ASuccessfulRunKeepsTheRunnersStageAndFilesItsCardUnderTheReviewKey) {
  // The notification shortens this hash to its first 8 digits, 01234567, and the card to its first
  // 12, 0123456789ab.
  const std::string hex40 = "0123456789abcdef0123456789abcdef01234567";
  const SuccessCase cases[] = {
      {"ready", std::nullopt, "proj - 自动任务待查看", "改一行，已通过验收和审核", "已通过验收和独立审核，待查看产物", ""},
      {"completed", hex40, "proj - 自动任务完成", "改一行，已提交 01234567",
       "已通过验收和独立审核，已提交至本地任务分支", "本地提交 0123456789ab"},
  };
  int n = 0;
  for (const SuccessCase& c : cases) {
    SCOPED_TRACE(c.stage);
    // A new id per case, ok-0 and then ok-1, keeps the card and event checks of one case apart
    // from those of the other.
    const std::string id = "ok-" + std::to_string(n++);
    // The case is captured by copy because the runner is called from the background run, outside
    // this loop's control.
    d::set_delivery_runner([c](d::Record& r, const d::RunContext&) -> quelt_lib::core::Status {
      r.task.commit = c.commit;
      r.evidence = {"验收命令 1 通过"};
      return d::set_task_stage(r, c.stage, "完成");
    });
    ASSERT_TRUE(d::start_background_delivery(delivery_start(), stored_task(id), false).ok());
    ASSERT_TRUE(wait_finished(id));
    const d::Record r = load(id);
    EXPECT_EQ(r.task.stage, c.stage);
    EXPECT_EQ(stages_told(id), (std::vector<std::string>{"queued", c.stage}));
    const auto told = notices();
    ASSERT_FALSE(told.empty());
    // The notices of the earlier case are still in the list, so the newest one is compared.
    EXPECT_EQ(told.back().title, c.title);
    EXPECT_EQ(told.back().body, c.body);
    const auto card = cards(id);
    ASSERT_EQ(card.size(), 1u);
    // Must hold before the key is dereferenced below. A successful run files its card under this
    // key, whereas a stopped run's card gets a different id.
    ASSERT_TRUE(r.review_key.has_value());
    EXPECT_EQ(card[0].id, *r.review_key);
    EXPECT_EQ(card[0].summary, c.summary);
    EXPECT_NE(card[0].evidence.find("验收命令 1 通过"), std::string::npos);
    EXPECT_NE(card[0].evidence.find("验收已通过，独立评审无阻断项"), std::string::npos);
    // Tests the first character, which is the terminator when the case expects no commit line.
    if (*c.commitLine) {
      EXPECT_NE(card[0].evidence.find(c.commitLine), std::string::npos);
    } else {
      EXPECT_EQ(card[0].evidence.find("本地提交"), std::string::npos);
    }
  }
}

TEST_F(RunStart, ATaskOfAnUnregisteredProjectStillEndsButGetsNoCard) {
  {
    // The inner block gives the config lock back before the run starts; a start or finaliser that
    // reads the projects would otherwise block on it.
    std::lock_guard lock(app->config.mu);
    app->config.value.projects.clear();
  }
  d::set_delivery_runner([](d::Record&, const d::RunContext&) -> quelt_lib::core::Status {
    return quelt_lib::core::fail("坏了");
  });
  ASSERT_TRUE(d::start_background_delivery(delivery_start(), stored_task("t1"), false).ok());
  ASSERT_TRUE(wait_finished("t1"));
  EXPECT_EQ(load("t1").task.stage, "paused");
  EXPECT_TRUE(cards("t1").empty());
}

TEST_F(RunStart, AGroupNodeIsNeitherToldNorNotifiedAndItsIntegrationGetsNoCard) {
  d::Record record = stored_task("n1");
  // Belonging to a group is what silences the end of this run: the queued event is still sent, but
  // the final stage brings no event, notification or card.
  record.group_id = "g1";
  ASSERT_TRUE(d::write_delivery_record(record).ok());
  d::set_delivery_runner([](d::Record& r, const d::RunContext&) -> quelt_lib::core::Status {
    return d::set_task_stage(r, d::stage::kIntegrated, "已集成");
  });
  ASSERT_TRUE(d::start_background_delivery(delivery_start(), record, false).ok());
  ASSERT_TRUE(wait_for([&] { return !is_running("n1"); }));
  // Something that must not happen can't be waited for, so a stray event, notice or card gets a
  // moment to turn up before the checks.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(load("n1").task.stage, "integrated");
  EXPECT_EQ(stages_told("n1"), (std::vector<std::string>{"queued"}));
  EXPECT_TRUE(notices().empty());
  EXPECT_TRUE(cards("n1").empty());
}

TEST_F(RunStart, StartRefusalsLeaveTheStoredTaskAsItWas) {
  d::set_delivery_runner([](d::Record&, const d::RunContext&) -> quelt_lib::core::Status { return {}; });
  d::Record running = stored_task("running");
  // Stored as paused so that a refused start which had already written queued would be noticed.
  // The other two tasks below are prepared the same way.
  running.task.stage = "paused";
  ASSERT_TRUE(d::write_delivery_record(running).ok());
  // Registered by hand, without a run behind it, which is enough for a second start to count as a
  // duplicate.
  ASSERT_TRUE(d::register_running_delivery(*delivery, "running").ok());
  d::Record scheduled = stored_task("sched", "调度", true);
  scheduled.task.stage = "paused";
  ASSERT_TRUE(d::write_delivery_record(scheduled).ok());
  d::Record unregistered = stored_task("revision");
  unregistered.task.stage = "paused";
  ASSERT_TRUE(d::write_delivery_record(unregistered).ok());

  struct Case {
    const char* id;
    // Whether the caller says it has registered the task already. The scheduled task is started
    // without that claim, and "revision" makes the claim though nobody registered it; both get the
    // same refusal.
    bool preRegistered;
    const char* error;
  } cases[] = {
      {"running", false, "此任务正在运行"},
      {"sched", false, "调度审批登记已失效"},
      {"revision", true, "调度审批登记已失效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto started = d::start_background_delivery(delivery_start(), load(c.id), c.preRegistered);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), c.error);
    EXPECT_EQ(load(c.id).task.stage, "paused");
    // A refusal must come before the queued event, or listeners would see a task waiting that is
    // not going to run.
    EXPECT_TRUE(stages_told(c.id).empty());
  }
  // Takes back the registration made by hand above, as there is no run whose end would do it.
  d::finish_running_task(*delivery, "running");

  d::delivery_stop_all(*delivery);
  // Without the pre-registered claim nothing else stands in the way of this task, so the refusal
  // comes from the stop alone.
  auto late = d::start_background_delivery(delivery_start(), load("revision"), false);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), "客户端正在退出");
  EXPECT_EQ(load("revision").task.stage, "paused");
}

TEST_F(RunStart, APreRegisteredRunTakesOverTheCancelFlagItWasRegisteredWith) {
  // The caller keeps this flag. Setting it below ends the run as canceled although no cancel call
  // is made, which shows that the run took over the same flag and did not create its own.
  auto flag = d::register_running_delivery(*delivery, "rev-task");
  ASSERT_TRUE(flag.ok());
  auto started = std::make_shared<std::atomic<bool>>(false);
  d::set_delivery_runner(runner_until_cancelled(started));
  ASSERT_TRUE(d::start_background_delivery(delivery_start(), stored_task("rev-task"), true).ok());
  ASSERT_TRUE(wait_for([&] { return started->load(); }));
  (*flag)->store(true);
  ASSERT_TRUE(wait_finished("rev-task"));
  EXPECT_EQ(load("rev-task").task.stage, "canceled");
}

// Who stopped a run that then failed decides its final stage; only an unasked stop notifies.
struct StopCase {
  // Becomes the suffix of the test name, where GoogleTest accepts letters and digits but no
  // spaces.
  const char* name;
  std::function<void(d::Delivery&, const std::string&)> stop;
  const char* stage;
  const char* summary;
};

class RunStop : public DeliveryRunTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(RunStop, FinalStageCardAndNotification) {
  auto started = std::make_shared<std::atomic<bool>>(false);
  d::set_delivery_runner(runner_until_cancelled(started));
  ASSERT_TRUE(d::start_background_delivery(delivery_start(), stored_task("t1"), false).ok());
  // Stopping earlier could hit the run before its runner was called, and the outcome would then
  // depend on timing.
  ASSERT_TRUE(wait_for([&] { return started->load(); }));
  GetParam().stop(*delivery, "t1");
  ASSERT_TRUE(wait_finished("t1"));
  const d::Record r = load("t1");
  EXPECT_EQ(r.task.stage, GetParam().stage);
  EXPECT_EQ(r.task.detail, d::kRunCanceled);
  EXPECT_EQ(r.task.lastError, d::kRunCanceled);
  EXPECT_TRUE(notices().empty());
  const auto card = cards("t1");
  ASSERT_EQ(card.size(), 1u);
  EXPECT_EQ(card[0].summary, GetParam().summary);
  // When the record has no review key, the fallback to an empty string turns this into a check
  // that the card has an id.
  EXPECT_NE(card[0].id, r.review_key.value_or(""));
  // Nothing runs any more, so the task can be started again (a quit refuses that instead).
  EXPECT_FALSE(is_running("t1"));
}

INSTANTIATE_TEST_SUITE_P(
    ByWhoStopped, RunStop,
    ::testing::Values(StopCase{"UserCancel",
                               [](d::Delivery&, const std::string& id) {
                                 // The assertion is allowed here because the lambda returns void;
                                 // it stops the lambda but not the test that called it.
                                 ASSERT_TRUE(d::cancel_delivery_task(registered_start(), id).ok());
                               },
                               "canceled", "任务已取消"},
                      StopCase{"Quit", [](d::Delivery& delivery, const std::string&) { d::delivery_stop_all(delivery); },
                               "interrupted", "任务已中断"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunStart, AFinalWriteThatMeetsABusyDatabaseIsRetriedBeforeTheTaskIsUnregistered) {
  std::promise<void> locked;
  // A shared future can be copied along with the runner's lambda, while a plain future can only be
  // moved.
  auto lockedFuture = locked.get_future().share();
  std::promise<void> runnerAtEnd;
  d::set_delivery_runner([&runnerAtEnd, lockedFuture](d::Record& r, const d::RunContext&) -> quelt_lib::core::Status {
    // An ASSERT would not compile in a lambda that returns a status. This save must be finished
    // before the lock is taken, because it would otherwise run into the blocker itself.
    EXPECT_TRUE(d::set_task_stage(r, d::stage::kCoding, "编码中").ok());
    runnerAtEnd.set_value();
    // Holds the failure back until the database is locked, so that the finaliser's first writes
    // are certain to meet the lock.
    lockedFuture.wait();
    return quelt_lib::core::fail("实现者异常退出");
  });
  ASSERT_TRUE(d::start_background_delivery(delivery_start(), stored_task("t1"), false).ok());
  runnerAtEnd.get_future().wait();

  // Another writer holds the database past the store's busy timeout, once for the duration save
  // and once more for the first try of the final stage.
  auto blocker = d::open_app_delivery_store();
  ASSERT_TRUE(blocker.ok());
  // SQLite keeps other connections from writing until the COMMIT below.
  ASSERT_TRUE(blocker->exec("BEGIN EXCLUSIVE").ok());
  locked.set_value();
  // Two full busy timeouts plus a second of margin. A finaliser that gave up after its first try
  // would have unregistered the task by then, which the next check would catch.
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * d::kDeliveryBusyTimeoutMs + 1000));
  EXPECT_TRUE(is_running("t1")) << "unregistered before the final stage was saved";
  ASSERT_TRUE(blocker->exec("COMMIT").ok());

  ASSERT_TRUE(wait_finished("t1"));
  // Once the lock is gone a further try gets through, and the runner's own error is kept and not
  // replaced by a database error.
  EXPECT_EQ(load("t1").task.stage, "paused");
  EXPECT_EQ(load("t1").task.detail, "实现者异常退出");
  // Paused, not stuck in coding: the user can resume it.
  d::set_delivery_runner([](d::Record& r, const d::RunContext&) -> quelt_lib::core::Status {
    return d::set_task_stage(r, d::stage::kReady, "已就绪");
  });
  EXPECT_TRUE(d::auto_delivery_resume(delivery_start(), "t1").ok());
  ASSERT_TRUE(wait_finished("t1"));
  EXPECT_EQ(load("t1").task.stage, "ready");
}

}  // namespace
}  // namespace quelt_test
