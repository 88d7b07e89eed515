// The start-up settling of what a previous process left active: plain tasks by stage and origin,
// group node attempts and their groups, and the damaged records that stop either phase.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>

#include "engineering/delivery/recovery.hpp"
#include "run_fixture.hpp"

namespace quelt_test {
namespace {

using namespace delivery_fixture;
using quelt_lib::core::Status;

// Stores tasks and groups in the state a stopped process would leave, runs recover_delivery_tasks
// once, and reads back what became of them. The helpers write rows straight into the store, so
// nothing is running before recovery starts. A scripted runner takes the place of the real one: it
// notes the task's id and moves it to ready, which shows which tasks were started again. Tests
// that expect a restart must wait for it before reading the record.
class Recovery : public DeliveryRunTest {
 protected:
  Recovery() {
    d::set_delivery_runner([this](d::Record& r, const d::RunContext&) -> Status {
      {
        // The lock covers only the set, which the test reads from its own thread; it is released
        // before the stage change.
        std::lock_guard lock(mu);
        restarted.insert(r.task.id);
      }
      return d::set_task_stage(r, d::stage::kReady, "已就绪");
    });
  }

  void exec(const std::string& sql) {
    auto db = d::open_app_delivery_store();
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->exec(sql).ok()) << sql;
  }

  void plain(const std::string& id, const char* stage, bool scheduled) {
    // Admission's form is stored first and then overwritten with the wanted stage. The old detail
    // is a marker: finding it afterwards shows that recovery left the text alone.
    d::Record r = stored_task(id, "目标 " + id, scheduled);
    r.task.stage = stage;
    r.task.detail = "旧的说明";
    ASSERT_TRUE(d::write_delivery_record(r).ok());
  }

  void group(const std::string& id, const char* mode) {
    exec("INSERT INTO delivery_groups (id, project, source, goal, base, mode) VALUES ('" + id + "', '" +
         project.string() + "', '" + project.string() + "', 'g', 'b', '" + mode + "')");
  }

  void node(const std::string& groupId, int position, int attempt, const char* stage) {
    // The id spells out the place of the attempt: g-wait-0-1 is position 0, attempt 1 of g-wait.
    // The tests load nodes by these names, and the request key built from the id keeps attempts
    // apart.
    const std::string id = groupId + "-" + std::to_string(position) + "-" + std::to_string(attempt);
    d::Record r = d::new_delivery_record(id, project.string(), project, "b", request("节点"), false);
    r.group_id = groupId;
    r.task.stage = stage;
    auto db = d::open_app_delivery_store();
    auto stmt = db->prepare(d::kInsertTaskIfNewSql);
    stmt->bind(1, id).bind(2, project.string()).bind(3, "group:" + id).bind(4, d::serialize_delivery_record(r).value());
    ASSERT_TRUE(stmt->run().ok());
    // The task row alone does not make a node; this row links it to its group, position and
    // attempt.
    exec("INSERT INTO delivery_nodes (parent, position, attempt, task) VALUES ('" + groupId + "', " +
         std::to_string(position) + ", " + std::to_string(attempt) + ", '" + id + "')");
  }

  std::string mode(const std::string& groupId) {
    auto db = d::open_app_delivery_store();
    auto stmt = db->prepare("SELECT mode FROM delivery_groups WHERE id=?1");
    stmt->bind(1, groupId);
    EXPECT_EQ(*stmt->step(), quelt_lib::core::sqlite::Step::Row);
    return stmt->column_text(0);
  }

  bool was_restarted(const std::string& id) {
    std::lock_guard lock(mu);
    return restarted.contains(id);
  }

  std::mutex mu;
  std::set<std::string> restarted;
};

TEST_F(Recovery, PlainTasksRunAgainPauseOrAreInterruptedByStageAndOrigin) {
  // Origin decides first: a scheduled task in an active stage is interrupted and not run again.
  // Otherwise the stage decides: queued, reviewing, committing and interrupted start again, while
  // coding and verifying pause.
  struct Case {
    const char* id;
    const char* stage;
    bool scheduled;
    const char* after;  // the stored stage once recovery (and any restarted run) is done
    bool restarts;
    const char* detail;  // "" when the detail is the run's or unchanged
  } cases[] = {
      {"queued", "queued", false, "ready", true, ""},
      {"reviewing", "reviewing", false, "ready", true, ""},
      {"committing", "committing", false, "ready", true, ""},
      {"interrupted", "interrupted", false, "ready", true, ""},
      {"coding", "coding", false, "paused", false, d::kCrashPausedDetail},
      {"verifying", "verifying", false, "paused", false, d::kCrashPausedDetail},
      {"s-queued", "queued", true, "interrupted", false, d::kScheduledInterruptedDetail},
      {"s-coding", "coding", true, "interrupted", false, d::kScheduledInterruptedDetail},
      {"s-committing", "committing", true, "interrupted", false, d::kScheduledInterruptedDetail},
      {"s-paused", "paused", true, "paused", false, "旧的说明"},
      {"ready", "ready", false, "ready", false, "旧的说明"},
      {"completed", "completed", false, "completed", false, "旧的说明"},
      {"paused", "paused", false, "paused", false, "旧的说明"},
      {"canceled", "canceled", false, "canceled", false, "旧的说明"},
  };
  for (const Case& c : cases) plain(c.id, c.stage, c.scheduled);

  d::recover_delivery_tasks(delivery_start());
  // Restarted runs finish on their own time, so they are awaited before any record is checked. The
  // other rows are already settled when recovery returns.
  for (const Case& c : cases) {
    if (c.restarts) {
      ASSERT_TRUE(wait_finished(c.id)) << c.id;
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const d::Record r = load(c.id);
    EXPECT_EQ(r.task.stage, c.after);
    EXPECT_EQ(was_restarted(c.id), c.restarts);
    if (*c.detail) {
      EXPECT_EQ(r.task.detail, c.detail);
    }
  }
}

TEST_F(Recovery, ActiveNodeAttemptsAreInterruptedAndGroupsWithAWaitingNodePause) {
  group("g-wait", "running");
  // Only the latest attempt at a position counts, so this one stays at coding although that is an
  // active stage.
  node("g-wait", 0, 0, "coding");     // an older attempt: never touched
  node("g-wait", 0, 1, "verifying");
  node("g-wait", 1, 0, "waiting");
  group("g-on", "running");
  node("g-on", 0, 0, "coding");
  // With no waiting node in this group, its mode stays running even though its other node is
  // interrupted.
  node("g-on", 1, 0, "ready");
  group("g-paused", "paused");
  node("g-paused", 0, 0, "waiting");

  d::recover_delivery_tasks(delivery_start());
  EXPECT_EQ(load("g-wait-0-0").task.stage, "coding");
  EXPECT_EQ(load("g-wait-0-1").task.stage, "interrupted");
  EXPECT_EQ(load("g-wait-0-1").task.detail, d::kNodeInterruptedDetail);
  EXPECT_EQ(load("g-wait-1-0").task.stage, "waiting");
  EXPECT_EQ(load("g-on-0-0").task.stage, "interrupted");
  EXPECT_EQ(mode("g-wait"), "paused");
  EXPECT_EQ(mode("g-on"), "running");
  EXPECT_EQ(mode("g-paused"), "paused");
  // Nodes are never handed to the runner here; interrupting them is all that recovery does.
  EXPECT_TRUE(restarted.empty());
}

TEST_F(Recovery, AnUnreadableNodeRollsBackEveryGroupChangeButPlainTasksAreStillSettled) {
  group("g1", "running");
  node("g1", 0, 0, "coding");
  node("g1", 1, 0, "coding");
  node("g1", 2, 0, "waiting");
  // The text stays valid JSON, but a number where the goal must be a string makes the record
  // reader refuse it.
  exec("UPDATE tasks SET data=json_set(data, '$.task.goal', 5) WHERE id='g1-1-0'");
  plain("coding", "coding", false);

  testing::internal::CaptureStderr();
  d::recover_delivery_tasks(delivery_start());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("任务组恢复失败："), std::string::npos) << err;
  // This node is readable and would have been interrupted by itself. Still finding it at coding
  // shows that the group changes are kept together or not at all.
  EXPECT_EQ(load("g1-0-0").task.stage, "coding");
  EXPECT_EQ(mode("g1"), "running");
  EXPECT_EQ(load("coding").task.stage, "paused");
}

TEST_F(Recovery, AnUnreadablePlainRecordStopsThePlainPhaseQuietly) {
  plain("queued", "queued", false);
  plain("coding", "coding", false);
  // Unlike the broken node above, this row is not JSON at all, and it belongs to no group, so it
  // falls to the plain phase.
  exec("INSERT INTO tasks (id, project, request_key, data) VALUES ('bad', '" + project.string() +
       "', 'test:bad', 'not json')");
  group("g1", "running");
  node("g1", 0, 0, "coding");

  d::recover_delivery_tasks(delivery_start());
  // Both tasks are readable and were stored before the bad row, yet neither is changed: one
  // unreadable record holds back the whole plain phase, not just itself.
  EXPECT_EQ(load("queued").task.stage, "queued");
  EXPECT_EQ(load("coding").task.stage, "coding");
  EXPECT_TRUE(restarted.empty());
  // The group phase does not depend on the plain one, so the node is still settled.
  EXPECT_EQ(load("g1-0-0").task.stage, "interrupted");
}

}  // namespace
}  // namespace quelt_test
