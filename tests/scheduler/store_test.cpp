// scheduler.sqlite in a temporary HOME: the schema, the due column, the run rows and the retry
// bookkeeping.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "core/sqlite.hpp"
#include "scheduler/store.hpp"
#include "support/temp_home.hpp"

namespace quelt_lib::scheduler {
namespace {

using core::sqlite::Db;

// The smallest task the store tests need, with neither nextAt nor retryAt set here; tests that
// depend on the due column set them. The paths are just text, as the store does not look at the
// disk.
ScheduledTask task(std::string id, int64_t version = 1) {
  ScheduledTask t;
  t.id = std::move(id);
  t.version = version;
  t.name = "扫描";
  t.projectPath = "/p";
  t.workDir = "/p";
  t.kind = task_kind::kTodo;
  t.schedule = {schedule_kind::kDaily, "UTC", "09:00", std::nullopt};
  return t;
}

// A run that has not finished, due at 1000. The version says which version of the task it belongs
// to, and the retry functions compare the two.
ScheduledRun run(std::string id, std::string taskId, std::string status, int64_t version = 1) {
  ScheduledRun r;
  r.id = std::move(id);
  r.taskId = std::move(taskId);
  r.version = version;
  r.name = "扫描";
  r.projectPath = "/p";
  r.workDir = "/p";
  r.status = std::move(status);
  r.scheduledAt = 1000;
  r.detail = "正在检查任务配置";
  return r;
}

// The insert the tick uses: a conflict on the id, the claim or one_active inserts nothing.
int insert_run(Db& db, const ScheduledRun& r, const std::string& claim) {
  // Status and task id are stored twice, in columns for the constraints and queries and inside the
  // JSON in the last column.
  auto stmt = db.prepare("INSERT INTO runs VALUES(?1,?2,?3,?4,?5) ON CONFLICT DO NOTHING");
  EXPECT_TRUE(stmt);
  stmt->bind(1, r.id).bind(2, r.taskId).bind(3, claim).bind(4, r.status).bind(5, serialize_scheduled_run(r));
  EXPECT_TRUE(stmt->run());
  // 1 when the row went in, 0 when a conflict dropped it. The count belongs to the latest
  // statement on this connection, so it must be read before another write.
  return db.changes();
}

// Reads the column itself, not the task's JSON, because the column is what the tick selects on.
std::optional<int64_t> stored_due(Db& db, const std::string& id) {
  auto stmt = db.prepare("SELECT due FROM tasks WHERE id=?");
  stmt->bind(1, id);
  EXPECT_EQ(*stmt->step(), core::sqlite::Step::Row);
  // NULL has to be tested first, since SQLite reads a NULL column as the integer 0, which would
  // look like a real due time.
  if (stmt->column_is_null(0)) return std::nullopt;
  return stmt->column_int(0);
}

int64_t count(Db& db, const std::string& sql) {
  auto stmt = db.prepare(sql);
  EXPECT_EQ(*stmt->step(), core::sqlite::Step::Row);
  return stmt->column_int(0);
}

class SchedulerStore : public ::testing::Test {
 protected:
  // Must stay above db: the store's path depends on HOME when it is opened, and on the way out the
  // connection closes before the directory goes.
  quelt_test::TempHome home;
  Db db = [] {
    core::Result<Db> opened = open_scheduler_store();
    EXPECT_TRUE(opened) << opened.error();
    // The dereferenced result is an lvalue, so the move has to be written out to hand the
    // connection over.
    return std::move(*opened);
  }();
};

TEST_F(SchedulerStore, OpeningCreatesTheSchemaAndKeepsRows) {
  EXPECT_TRUE(std::filesystem::exists(core::app_data_dir() / "scheduler.sqlite"));
  std::set<std::string> names;
  // The filter drops the names SQLite reserves for itself, such as the automatic indexes behind
  // key constraints.
  auto stmt = db.prepare("SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'");
  while (*stmt->step() == core::sqlite::Step::Row) names.insert(stmt->column_text(0));
  EXPECT_EQ(names, (std::set<std::string>{"tasks", "due_tasks", "runs", "one_active"}));
  ASSERT_TRUE(upsert_scheduled_task(db, task("a")));
  // A second open while the first connection still lives: creating the schema again must neither
  // fail nor clear the tables.
  core::Result<Db> again = open_scheduler_store();
  ASSERT_TRUE(again);
  EXPECT_TRUE(load_scheduled_task(*again, "a"));
}

TEST_F(SchedulerStore, DueIsTheEarlierTimeAndNullWhenPaused) {
  struct Case {
    bool paused;
    std::optional<int64_t> nextAt;
    std::optional<int64_t> retryAt;
    std::optional<int64_t> due;
  };
  // The due time is the smaller of the two that are present: 1000 and 500 give 500, 400 and 500
  // give 400. Pausing clears it whatever the times are. Four of the seven rows end up with a due
  // time, which is the count checked at the end of the test.
  const Case cases[] = {
      {false, 1000, 500, 500},  {false, 400, 500, 400},   {false, std::nullopt, 500, 500},
      {false, 1000, std::nullopt, 1000}, {false, std::nullopt, std::nullopt, std::nullopt},
      {true, 1000, 500, std::nullopt},   {true, 1000, std::nullopt, std::nullopt},
  };
  int i = 0;
  for (const Case& c : cases) {
    ScheduledTask t = task("t" + std::to_string(i++));
    t.paused = c.paused;
    t.nextAt = c.nextAt;
    t.retryAt = c.retryAt;
    ASSERT_TRUE(upsert_scheduled_task(db, t));
    // Pausing empties the column alone; the comparison below shows that nextAt and retryAt survive
    // in the task, ready for when it is resumed.
    EXPECT_EQ(stored_due(db, t.id), c.due) << t.id;
    // The row holds the task as given.
    EXPECT_EQ(serialize_scheduled_task(*load_scheduled_task(db, t.id)), serialize_scheduled_task(t));
  }
  // The tick's selection never sees a paused task, however old its times.
  EXPECT_EQ(count(db, "SELECT count(*) FROM tasks WHERE due<=9223372036854775807"), 4);
}

TEST_F(SchedulerStore, UpsertKeepsOneRowInItsPlace) {
  ASSERT_TRUE(upsert_scheduled_task(db, task("a")));
  ASSERT_TRUE(upsert_scheduled_task(db, task("b")));
  // The second write changes the version, project and due time, so the columns and the JSON must
  // both be updated.
  ScheduledTask changed = task("a", 2);
  changed.projectPath = "/q";
  changed.nextAt = 77;
  ASSERT_TRUE(upsert_scheduled_task(db, changed));
  EXPECT_EQ(count(db, "SELECT count(*) FROM tasks"), 2);
  EXPECT_EQ(count(db, "SELECT count(*) FROM tasks WHERE id='a' AND project='/q' AND due=77"), 1);
  EXPECT_EQ(load_scheduled_task(db, "a")->version, 2);
  // Listed newest first, the changed task keeps its place behind b.
  auto stmt = db.prepare("SELECT id FROM tasks ORDER BY rowid DESC");
  std::vector<std::string> order;
  while (*stmt->step() == core::sqlite::Step::Row) order.push_back(stmt->column_text(0));
  // The update must keep the rowid. Replacing the row by delete and insert would give "a" a new
  // one and move it ahead of "b".
  EXPECT_EQ(order, (std::vector<std::string>{"b", "a"}));
}

TEST_F(SchedulerStore, OneActiveRunPerTaskBesideAnyNumberOfFinalOnes) {
  // Pending and running both count as active, so r1 blocks r2 and r3 even though their claims are
  // new. Skipped and failed runs are final and go in beside it.
  EXPECT_EQ(insert_run(db, run("r1", "t", run_status::kPending), "slot:t:1:1"), 1);
  EXPECT_EQ(*has_active_run(db, "t"), true);
  EXPECT_EQ(insert_run(db, run("r2", "t", run_status::kRunning), "slot:t:1:2"), 0);
  EXPECT_EQ(insert_run(db, run("r3", "t", run_status::kPending), "slot:t:1:3"), 0);
  EXPECT_EQ(insert_run(db, run("r4", "t", run_status::kSkipped), "skip:t:1:4"), 1);
  EXPECT_EQ(insert_run(db, run("r5", "t", run_status::kFailed), "skip:t:1:5"), 1);
  // A claim key is used once, whatever the status.
  EXPECT_EQ(insert_run(db, run("r6", "t", run_status::kSkipped), "skip:t:1:5"), 0);
  // Another task has its own active run.
  EXPECT_EQ(insert_run(db, run("r7", "u", run_status::kRunning), "slot:u:1:1"), 1);

  ScheduledRun r1 = *load_run(db, "r1");
  // Finishing has to change the status column as well as the JSON. If the column stayed pending,
  // the task would be blocked for good and r8 could not go in.
  ASSERT_TRUE(finish_run(db, r1, run_status::kCancelled, "用户已取消"));
  EXPECT_EQ(*has_active_run(db, "t"), false);
  ScheduledRun stored = *load_run(db, "r1");
  EXPECT_EQ(stored.status, "cancelled");
  EXPECT_EQ(stored.detail, "用户已取消");
  ASSERT_TRUE(stored.finishedAt);
  // finish_run takes the time from the clock itself, so the test allows a minute either way.
  EXPECT_NEAR(static_cast<double>(*stored.finishedAt), static_cast<double>(now_ms()), 60000.0);
  EXPECT_EQ(count(db, "SELECT count(*) FROM runs WHERE id='r1' AND status='cancelled'"), 1);
  // With the pending run final, a new active run goes in.
  EXPECT_EQ(insert_run(db, run("r8", "t", run_status::kRunning), "slot:t:1:8"), 1);
}

// The tick's write: a run that someone else wrote since it was read (a failed start, a cancel)
// is left as they wrote it.
TEST_F(SchedulerStore, AConditionalUpdateLosesToAWriteSinceTheRead) {
  ASSERT_EQ(insert_run(db, run("r1", "t", run_status::kRunning), "slot:t:1:1"), 1);
  // A StoredRun pairs the parsed run with the exact text it was read from. That text is what the
  // conditional update compares with the row.
  std::vector<StoredRun> read = *query_stored_runs(db, "SELECT data FROM runs WHERE status='running'");
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].data, serialize_scheduled_run(*load_run(db, "r1")));
  ScheduledRun other = *load_run(db, "r1");
  ASSERT_TRUE(finish_run(db, other, run_status::kFailed, "启动失败"));
  read[0].run.detail = "后来的说明";
  // The stored text changed when the run was finished, so nothing is written. This is reported as
  // false, not as an error.
  EXPECT_EQ(*update_run_if_unchanged(db, read[0].run, read[0].data), false);
  EXPECT_EQ(load_run(db, "r1")->status, run_status::kFailed);
  EXPECT_EQ(load_run(db, "r1")->detail, "启动失败");
  const std::string now = serialize_scheduled_run(*load_run(db, "r1"));
  // The check is on the text alone. With the row's current text the very same run is written, so a
  // caller must pass the text it really based its changes on.
  EXPECT_EQ(*update_run_if_unchanged(db, read[0].run, now), true);
  EXPECT_EQ(load_run(db, "r1")->detail, "后来的说明");
}

TEST_F(SchedulerStore, UnknownIdsAndDeletedRows) {
  EXPECT_EQ(load_run(db, "nope").error(), kRunMissing);
  EXPECT_EQ(load_scheduled_task(db, "nope").error(), kTaskDeleted);
  // An unknown task is no error here; it simply has no active run.
  EXPECT_EQ(*has_active_run(db, "nope"), false);
  // A run whose row is gone: the update succeeds and writes nothing.
  EXPECT_TRUE(update_run(db, run("gone", "t", run_status::kFailed)));
  // The update must not bring a deleted run back by inserting it.
  EXPECT_EQ(count(db, "SELECT count(*) FROM runs"), 0);
}

TEST_F(SchedulerStore, AnUnreadableRowFailsEveryReadThatReachesIt) {
  ASSERT_EQ(insert_run(db, run("good", "t", run_status::kSucceeded), "slot:t:1:1"), 1);
  // The JSON stops after its sixth character, which is where the error message places the end of
  // input.
  ASSERT_TRUE(db.exec("INSERT INTO runs VALUES('bad','t','slot:t:1:2','failed','{\"id\":')"));
  ASSERT_EQ(insert_run(db, run("later", "t", run_status::kSucceeded), "slot:t:1:3"), 1);

  testing::internal::CaptureStderr();
  // Newest first, the query reads "later" successfully and then meets "bad". The whole query
  // fails; the run already read is not returned as a partial list.
  core::Result<std::vector<ScheduledRun>> all = query_runs(db, "SELECT data FROM runs ORDER BY rowid DESC");
  const std::string stderrText = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error(), "EOF while parsing a value at line 1 column 6");
  EXPECT_NE(stderrText.find("bad"), std::string::npos) << stderrText;
  // Exactly one line is logged for the broken row, and it names the row so that it can be found.
  EXPECT_EQ(std::count(stderrText.begin(), stderrText.end(), '\n'), 1) << stderrText;

  EXPECT_EQ(load_run(db, "bad").error(), all.error());
  EXPECT_EQ(load_run(db, "good")->id, "good");
  // A query whose condition leaves the broken row out still works, so one bad row does not block
  // the rest.
  core::Result<std::vector<ScheduledRun>> one = query_runs_with(db, "SELECT data FROM runs WHERE id=?", "later");
  ASSERT_TRUE(one) << one.error();
  ASSERT_EQ(one->size(), 1u);
  // A value that is not text at all.
  ASSERT_TRUE(db.exec("INSERT INTO tasks VALUES('blob','/p',NULL,x'00')"));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(load_scheduled_task(db, "blob"));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("blob"), std::string::npos);
}

TEST_F(SchedulerStore, QueriesKeepTheStatementOrder) {
  for (const char* id : {"a", "b", "c"}) {
    // Each run has its own task, because one task could not hold three active runs.
    ScheduledRun r = run(id, std::string("t") + id, run_status::kRunning);
    ASSERT_EQ(insert_run(db, r, std::string("slot:") + id), 1);
  }
  core::Result<std::vector<ScheduledRun>> runs = query_runs(db, "SELECT data FROM runs ORDER BY rowid DESC");
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 3u);
  EXPECT_EQ((*runs)[0].id, "c");
  EXPECT_EQ((*runs)[2].id, "a");
  core::Result<std::vector<ScheduledRun>> active =
      query_runs_with(db, "SELECT data FROM runs WHERE task=? AND status IN ('running','pending')", "tb");
  ASSERT_TRUE(active);
  ASSERT_EQ(active->size(), 1u);
  EXPECT_EQ((*active)[0].id, "b");
}

TEST_F(SchedulerStore, RetriesThroughTwoFailuresThenAClear) {
  ScheduledTask t = task("t", 2);
  t.retryOnFailure = true;
  t.nextAt = 100000;
  ASSERT_TRUE(upsert_scheduled_task(db, t));
  // The version matches the task's; a run of another version would leave the retry fields alone.
  const ScheduledRun failed = run("r", "t", run_status::kFailed, 2);

  // The first failure sets a retry 30000 ms after the time passed in: 1000 + 30000 = 31000. That
  // is earlier than nextAt, so it becomes the due time.
  ASSERT_TRUE(schedule_retry(db, failed, 1000));
  ScheduledTask after = *load_scheduled_task(db, "t");
  EXPECT_EQ(after.retryCount, 1u);
  EXPECT_EQ(after.retrySlot, 1000);
  EXPECT_EQ(after.retryAt, 31000);
  EXPECT_EQ(stored_due(db, "t"), 31000);

  // The second retry falls 60000 ms after this failure, at 100000, which is also nextAt. The slot
  // stays at 1000 even though the failure came at 40000, so both retries belong to the same
  // scheduled time.
  ASSERT_TRUE(schedule_retry(db, failed, 40000));
  after = *load_scheduled_task(db, "t");
  EXPECT_EQ(after.retryCount, 2u);
  EXPECT_EQ(after.retryAt, 100000);
  EXPECT_EQ(stored_due(db, "t"), 100000);

  // The third failure of the slot: no more retries; the count and slot stay as they were.
  ASSERT_TRUE(schedule_retry(db, failed, 120000));
  after = *load_scheduled_task(db, "t");
  EXPECT_FALSE(after.retryAt);
  EXPECT_EQ(after.retryCount, 2u);
  EXPECT_EQ(after.retrySlot, 1000);
  EXPECT_EQ(after.version, 2);  // bookkeeping never raises the version

  ASSERT_TRUE(clear_retry(db, failed));
  // Clearing returns the task to exactly what was first stored: count, slot and retry time are all
  // reset, and nextAt is untouched.
  EXPECT_EQ(serialize_scheduled_task(*load_scheduled_task(db, "t")), serialize_scheduled_task(t));
}

TEST_F(SchedulerStore, RetryBookkeepingLeavesOtherTasksAlone) {
  struct Case {
    const char* name;
    bool retryOnFailure;
    bool paused;
    int64_t runVersion;
  };
  // Each row breaks one condition for a retry: the run's version, the retry setting, or not being
  // paused.
  const Case cases[] = {
      {"another version", true, false, 1},
      {"retries off", false, false, 2},
      {"paused", true, true, 2},
  };
  for (const Case& c : cases) {
    ScheduledTask t = task("t", 2);
    t.retryOnFailure = c.retryOnFailure;
    t.paused = c.paused;
    // Retry values that scheduling a retry would overwrite, so the comparison below would show the
    // slightest write.
    t.retryAt = 5;
    t.retryCount = 1;
    t.retrySlot = 3;
    ASSERT_TRUE(upsert_scheduled_task(db, t));
    const ScheduledRun r = run("r", "t", run_status::kFailed, c.runVersion);
    // Having nothing to schedule counts as success.
    ASSERT_TRUE(schedule_retry(db, r, 1000));
    EXPECT_EQ(serialize_scheduled_task(*load_scheduled_task(db, "t")), serialize_scheduled_task(t)) << c.name;
  }
  // clear_retry looks at the version alone.
  ASSERT_TRUE(clear_retry(db, run("r", "t", run_status::kSucceeded, 1)));
  EXPECT_EQ(load_scheduled_task(db, "t")->retryCount, 1u);
  // The task left by the last row is paused, yet a run of the matching version still clears it.
  ASSERT_TRUE(clear_retry(db, run("r", "t", run_status::kSucceeded, 2)));
  EXPECT_EQ(load_scheduled_task(db, "t")->retryCount, 0u);

  // A deleted task is reported as an error, unlike a task that merely does not qualify for a
  // retry.
  EXPECT_EQ(schedule_retry(db, run("r", "gone", run_status::kFailed), 0).error(), kTaskDeleted);
  EXPECT_EQ(clear_retry(db, run("r", "gone", run_status::kFailed)).error(), kTaskDeleted);
}

TEST_F(SchedulerStore, RetryTimeSaturatesAtTheEndOfTime) {
  ScheduledTask t = task("t");
  t.retryOnFailure = true;
  ASSERT_TRUE(upsert_scheduled_task(db, t));
  // Adding 30000 ms to a time 10 ms short of the maximum would overflow and could wrap to a
  // negative time, making the task due at once. The sum stops at the maximum instead.
  ASSERT_TRUE(schedule_retry(db, run("r", "t", run_status::kFailed), std::numeric_limits<int64_t>::max() - 10));
  EXPECT_EQ(load_scheduled_task(db, "t")->retryAt, std::numeric_limits<int64_t>::max());
}

}  // namespace
}  // namespace quelt_lib::scheduler
