// The run body: what a claimed run becomes, what is announced, and when it writes nothing.
#include "scheduler/runs.hpp"

#include <gtest/gtest.h>

#include "core/text.hpp"
#include "scheduler_world.hpp"

namespace quelt_lib::scheduler {
namespace {

// The helpers open the store anew on each call instead of keeping a handle, so a check reads what
// the run body left in the store. Events and notices are read under `ui.mu`.
class RunBody : public ::testing::Test, public SchedulerWorld {
 public:
  // The task id is added to the key, so tasks sharing a prefix get separate keys; claiming one
  // task twice needs two prefixes. The commit comes before the id is returned, because the body
  // later loads the run from the store. Failures use `EXPECT` since gtest's fatal checks cannot be
  // used in a function that returns a value.
  std::string claim(const ScheduledTask& task, const std::string& key = "manual:x") {
    auto db = open_scheduler_store();
    auto tx = core::sqlite::Transaction::begin(*db);
    auto claimed = claim_run(*db, task, key + task.id, 1000);
    EXPECT_TRUE(claimed.ok()) << claimed.error();
    EXPECT_TRUE(tx->commit().ok());
    return claimed->first;
  }
  ScheduledRun run(const std::string& id) {
    auto db = open_scheduler_store();
    return *load_run(*db, id);
  }
  ScheduledTask stored(const std::string& id) {
    auto db = open_scheduler_store();
    return *load_scheduled_task(*db, id);
  }
  size_t events() {
    std::lock_guard lock(ui.mu);
    return ui.events.size();
  }
  std::vector<std::string> notices() {
    std::lock_guard lock(ui.mu);
    return ui.notices;
  }
};

TEST_F(RunBody, ATodoRunSucceedsWithItsSummary) {
  quelt_test::put_file(project / "main.c", "// TODO: one\n// FIXME\n");
  const ScheduledTask task = store_task(todo_task());
  const std::string id = claim(task);
  // Claiming already writes this text, so a run has a detail before its body starts.
  EXPECT_EQ(run(id).detail, kCheckingTask);
  ASSERT_TRUE(run_scheduled_task(app, id).ok());
  const ScheduledRun done = run(id);
  EXPECT_EQ(done.status, run_status::kSucceeded);
  EXPECT_EQ(done.detail, "检查 1 个源码和文档文件，TODO 1 处，FIXME 1 处，跳过 0 项");
  EXPECT_TRUE(done.finishedAt);
  EXPECT_EQ(ui.events, (std::vector<std::string>{"scheduler-changed null"}));
  EXPECT_EQ(notices(), (std::vector<std::string>{"扫描标记|" + done.detail}));
}

TEST_F(RunBody, ADeliveryRunWaitsForApprovalWithItsFlagsAndSnapshot) {
  const std::string expert = save_expert("交付专家");
  ScheduledTask task = delivery_task();
  task.expertId = expert;
  // Only the second command goes through a shell with `-c`, so one flag is expected, and the 1 in
  // `command:1:` is that command's zero-based position.
  task.request->commands = {{"cargo", "test"}, {"bash", "-c", "make"}};
  // A retry in progress is planted so that the count of 0 checked at the end can only come from
  // the run clearing it.
  task.retryOnFailure = true;
  task.retryCount = 1;
  task.retryAt = 5;
  task = store_task(task);
  const std::string id = claim(task);
  set_notify(false, true, true);
  ASSERT_TRUE(run_scheduled_task(app, id).ok());

  const ScheduledRun pending = run(id);
  EXPECT_EQ(pending.status, run_status::kPending);
  EXPECT_EQ(pending.detail, kAwaitingApproval);
  EXPECT_FALSE(pending.finishedAt);
  // The output of `git` ends in a newline, while the stored base is the bare commit id, hence the
  // trim.
  EXPECT_EQ(*pending.base, std::string(core::text::trim(quelt_test::git(project, {"rev-parse", "HEAD"}))));
  ASSERT_TRUE(pending.request);
  EXPECT_TRUE(pending.request->goal.starts_with("专家角色：交付专家\n")) << pending.request->goal;
  EXPECT_EQ((*pending.expert)["id"], expert);
  EXPECT_EQ(pending.expertId, expert);
  EXPECT_FALSE(pending.deliveryId);
  ASSERT_EQ(pending.flags.size(), 1u);
  EXPECT_TRUE(pending.flags[0].code.starts_with("command:1:")) << pending.flags[0].code;
  EXPECT_EQ(stored(task.id).retryCount, 0u) << "a pending run clears the retry";
  EXPECT_EQ(events(), 1u);
  EXPECT_TRUE(notices().empty()) << "attention notices are off";
}

TEST_F(RunBody, FailuresAreRecordedAndRetriedOnlyForTheCurrentVersion) {
  ScheduledTask task = todo_task();
  task.retryOnFailure = true;
  task.workDir = (project / "sub").string();
  task = store_task(task);
  std::string id = claim(task, "a");
  // The work folder is gone only after the claim, so the body itself has to notice. The call still
  // returns ok: a failed task is recorded on the run, not reported as an error of the body.
  fs::remove_all(project / "sub");
  ASSERT_TRUE(run_scheduled_task(app, id).ok());
  EXPECT_EQ(run(id).status, run_status::kFailed);
  EXPECT_EQ(run(id).detail, kNeedAbsoluteDir);
  EXPECT_EQ(stored(task.id).retryCount, 1u);
  EXPECT_EQ(notices(), (std::vector<std::string>{std::string("扫描标记|") + kNeedAbsoluteDir}));

  // Claimed at version 1, then the task was edited: stale, and no retry is planned for it.
  fs::create_directories(project / "sub");
  // Storing the task with empty retry fields wipes the retry planned by the first failure. Without
  // this the count would already be 1, and the final 0 could not show that the stale run planned
  // nothing.
  task.retryCount = 0;
  task.retryAt.reset();
  task.retrySlot.reset();
  task = store_task(task);
  id = claim(task, "b");
  task.version = 2;
  store_task(task);
  ASSERT_TRUE(run_scheduled_task(app, id).ok());
  EXPECT_EQ(run(id).status, run_status::kFailed);
  EXPECT_EQ(run(id).detail, kRunStale);
  EXPECT_EQ(stored(task.id).retryCount, 0u);
}

TEST_F(RunBody, AnEndedRunIsNotWrittenAndAQuitLeavesItRunning) {
  const ScheduledTask task = store_task(todo_task());
  std::string id = claim(task, "a");
  {
    auto db = open_scheduler_store();
    ScheduledRun r = *load_run(*db, id);
    // The run ends before its body starts, as when a user cancels early. The body must then keep
    // both the status and the detail.
    ASSERT_TRUE(finish_run(*db, r, run_status::kCancelled, "用户已取消").ok());
  }
  ASSERT_TRUE(run_scheduled_task(app, id).ok());
  EXPECT_EQ(run(id).status, run_status::kCancelled);
  EXPECT_EQ(run(id).detail, "用户已取消");

  id = claim(task, "b");
  // With the stop flag set the body returns ok but leaves the run as claimed. The zero events and
  // notices checked below cover both halves of this test.
  delivery->stopping = true;
  ASSERT_TRUE(run_scheduled_task(app, id).ok());
  EXPECT_EQ(run(id).status, run_status::kRunning);
  EXPECT_EQ(run(id).detail, kCheckingTask);
  EXPECT_EQ(events(), 0u);
  EXPECT_TRUE(notices().empty());
}

TEST_F(RunBody, EachOutcomeNotifiesUnderItsOwnSettingWithTheBodyCut) {
  ScheduledTask failing = delivery_task();
  failing.name = "长错误";
  // The long engine name makes the task fail with a message that repeats it, which pushes the
  // detail past the notice limit.
  failing.request->codingEngine = std::string(150, 'e');
  failing = store_task(failing);
  const ScheduledTask succeeding = store_task(todo_task());
  const ScheduledTask pending = store_task(delivery_task());

  struct Case {
    bool attention, done, error;
    size_t shown;
  };
  // `shown` counts the notices from one failing, one succeeding and one pending run. Attention and
  // done give 2 (pending and succeeding), error alone gives 1 (failing), and attention alone gives
  // 1 (pending).
  for (const Case c : {Case{true, true, false, 2}, Case{false, false, true, 1}, Case{true, false, false, 1}}) {
    set_notify(c.attention, c.done, c.error);
    {
      std::lock_guard lock(ui.mu);
      ui.notices.clear();
    }
    for (const ScheduledTask* t : std::initializer_list<const ScheduledTask*>{&failing, &succeeding, &pending}) {
      // The three switches become digits in the key, such as `n110` or `n001`, so every round
      // claims new runs for the same tasks.
      const std::string id = claim(*t, "n" + std::to_string(c.attention) + std::to_string(c.done) +
                                           std::to_string(c.error));
      ASSERT_TRUE(run_scheduled_task(app, id).ok());
      if (t == &failing) {
        const ScheduledRun r = run(id);
        EXPECT_GT(core::text::char_count(r.detail), kNoticeBodyChars) << "stored whole";
        if (c.error) {
          // The cut counts characters, not bytes, and applies to the detail only; the task name in
          // front is not part of the limit.
          EXPECT_EQ(notices().back(), "长错误|" + std::string(core::text::take_chars(r.detail, kNoticeBodyChars)));
        }
      }
      // Leave no active run behind for the next round.
      auto db = open_scheduler_store();
      ScheduledRun r = *load_run(*db, id);
      // Only the pending run is still open here; the other two were ended by their own bodies.
      if (r.status == run_status::kPending) ASSERT_TRUE(finish_run(*db, r, run_status::kCancelled, "x").ok());
    }
    EXPECT_EQ(notices().size(), c.shown);
  }
}

}  // namespace
}  // namespace quelt_lib::scheduler
