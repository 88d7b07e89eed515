/*
 * Drives scheduler_tick with chosen times against a real SQLite store and checks which runs it
 * claims, skips, retries or settles. A test saves a task with a given next time, calls tick(),
 * then reads back the task and run rows, the ids handed to the start callback and the events sent
 * to the ui. The callback just notes the id, so a claimed run stays running until the test
 * finishes it or a later tick settles it. Times are in milliseconds, so lateness is the plain
 * difference from kSlot.
 */
#include "scheduler/tick.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <thread>

#include "engineering/delivery/admission.hpp"
#include "engineering/delivery/store.hpp"
#include "scheduler/runs.hpp"
#include "scheduler/schedule.hpp"
#include "scheduler/store.hpp"
#include "scheduler_world.hpp"

namespace quelt_lib::scheduler {
namespace {

namespace dl = engineering::delivery;

constexpr int64_t kMinute = 60000;
constexpr int64_t kSlot = 1767258000000;  // 2026-01-01 09:00 UTC, a daily 09:00 slot

class Tick : public ::testing::Test, public SchedulerWorld {
 protected:
  // Base classes are built before members, so SchedulerWorld is set up by the time the store is
  // opened.
  core::sqlite::Db db = open_scheduler_store().value();
  std::vector<std::string> started;

  core::Status tick(int64_t now, bool startup = false, bool woke = false) {
    return scheduler_tick(db, app, now, startup, woke,
                          [this](const SchedulerApp&, std::string id) { started.push_back(std::move(id)); });
  }
  // Rowid order is the order of insertion, so back() is the newest run and an index here means the
  // same row in claims().
  std::vector<ScheduledRun> runs(const std::string& taskId) {
    return *query_runs_with(db, "SELECT data FROM runs WHERE task=? ORDER BY rowid", taskId);
  }
  // The prefix of the claim key tells the kinds of row apart: "slot:" for a regular run, "retry:"
  // for a retry, "skip:" for a skipped slot and "manual:" for the runs these tests claim
  // themselves.
  std::vector<std::string> claims(const std::string& taskId) {
    auto stmt = db.prepare("SELECT claim FROM runs WHERE task=? ORDER BY rowid");
    stmt->bind(1, taskId);
    std::vector<std::string> out;
    while (*stmt->step() == core::sqlite::Step::Row) out.push_back(stmt->column_text(0));
    return out;
  }
  ScheduledTask task(const std::string& id) { return *load_scheduled_task(db, id); }
  size_t events() {
    std::lock_guard lock(ui.mu);
    return ui.events.size();
  }
  // A running run of the task, as a claim leaves it.
  ScheduledRun running(const ScheduledTask& t, const std::string& key) {
    // Claims without a tick, so the id does not reach started. ASSERT needs a void function, hence
    // the EXPECT here.
    auto claim = claim_run(db, t, key, kSlot);
    EXPECT_TRUE(claim.ok()) << claim.error();
    return *load_run(db, claim->first);
  }
  // A delivery task of the given stage behind the run.
  void follow_delivery(ScheduledRun& run, const std::string& stage, bool scheduled = true) {
    // The tick reads runs from the store, so the link has to be saved and not just set on the
    // caller's copy. A failed ASSERT leaves this helper alone; the calling test goes on.
    run.deliveryId = run.id;
    ASSERT_TRUE(update_run(db, run).ok());
    auto record = dl::new_delivery_record(run.id, project.string(), project, "base", request(), scheduled);
    record.task.stage = stage;
    record.task.detail = "交付：" + stage;
    auto store = dl::open_app_delivery_store();
    ASSERT_TRUE(store.ok()) << store.error();
    auto insert = store->prepare(dl::kInsertTaskIfNewSql);
    insert->bind(1, run.id).bind(2, project.string()).bind(3, "scheduler:" + run.id)
        .bind(4, *dl::serialize_delivery_record(record));
    ASSERT_TRUE(insert->run().ok());
  }
};

// The text holds the lateness too: kSkipActive with 1000 ends in "（偏差 1000 毫秒）".
std::string skipped_detail(const char* reason, int64_t late) {
  return std::string(reason) + "（偏差 " + std::to_string(late) + " 毫秒）";
}

// With no grace a slot 3 s late still runs and one 6 s late does not, while at start-up or after
// waking even 2 s is too late. A grace allows the slot in all three kinds of tick until it is used
// up; beyond it, the reason names the wake if there was one.
TEST_F(Tick, EachSlotRunsOrIsSkippedByItsLatenessGraceAndTick) {
  struct Case {
    const char* name;
    Schedule schedule;
    uint32_t grace;
    int64_t late;
    bool startup, woke;
    const char* skip;     // null: the slot runs
    // Differs from kSlot when a catch-up runs a later slot than the one stored in nextAt.
    int64_t ranSlot = kSlot;
  };
  const Schedule daily{schedule_kind::kDaily, "UTC", "09:00", std::nullopt};
  // A single slot suits the rows about the cap of one day: a daily schedule would have its next
  // slot at 1440 minutes, between the 1439 and 1441 tried here.
  const Schedule once{schedule_kind::kOnce, "UTC", "2026-01-01T09:00", std::nullopt};
  // From 09:00 to 09:45:03 the slots are 09:00, 09:10 and so on to 09:40. The catch-up row expects
  // one run, for 09:40.
  const Schedule tenMinutes{schedule_kind::kCron, "UTC", "*/10 * * * *", std::nullopt};
  const Case cases[] = {
      {"on time", daily, 0, 3000, false, false, nullptr},
      {"late, no grace", daily, 0, 6000, false, false, kSkipNoGrace},
      {"start-up, no grace", daily, 0, 2000, true, true, kSkipWoke},
      {"woke, no grace", daily, 0, 2000, false, true, kSkipWoke},
      {"within grace", daily, 30, 20 * kMinute, false, false, nullptr},
      {"within grace at start-up", daily, 30, 20 * kMinute, true, true, nullptr},
      {"within grace when woke", daily, 30, 20 * kMinute, false, true, nullptr},
      {"beyond grace", daily, 30, 40 * kMinute, false, false, kSkipBeyondGrace},
      {"beyond grace at start-up", daily, 30, 40 * kMinute, true, true, kSkipWoke},
      {"beyond grace when woke", daily, 30, 40 * kMinute, false, true, kSkipWoke},
      {"grace capped, inside a day", once, 5000, 1439 * kMinute, false, false, nullptr},
      {"grace capped, past a day", once, 5000, 1441 * kMinute, false, false, kSkipBeyondGrace},
      {"once with a grace is never searched", once, 60, 20 * kMinute, true, true, nullptr},
      {"catch-up takes the latest slot", tenMinutes, 60, 45 * kMinute + 3000, false, true, nullptr,
       kSlot + 40 * kMinute},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Tasks of earlier rows would come due again. A daily one has its next slot at 1440 minutes,
    // so the row that ticks at 1441 would start it as well.
    ASSERT_TRUE(db.exec("DELETE FROM tasks; DELETE FROM runs").ok());
    ScheduledTask t = todo_task();
    t.schedule = c.schedule;
    t.graceMinutes = c.grace;
    t.nextAt = kSlot;
    t = store_task(t);
    started.clear();
    const int64_t now = kSlot + c.late;
    ASSERT_TRUE(tick(now, c.startup, c.woke).ok());
    const std::vector<ScheduledRun> made = runs(t.id);
    ASSERT_EQ(made.size(), 1u) << "one run or skip, none for the slots between";
    if (c.skip) {
      EXPECT_EQ(made[0].status, run_status::kSkipped);
      EXPECT_EQ(made[0].detail, skipped_detail(c.skip, c.late));
      EXPECT_EQ(made[0].finishedAt, now);
      // A skip is recorded under the slot that was stored, with a prefix of its own.
      EXPECT_EQ(claims(t.id)[0], "skip:" + t.id + ":1:" + std::to_string(kSlot));
      EXPECT_TRUE(started.empty());
    } else {
      EXPECT_EQ(made[0].status, run_status::kRunning);
      EXPECT_EQ(made[0].scheduledAt, c.ranSlot);
      EXPECT_EQ(claims(t.id)[0], "slot:" + t.id + ":1:" + std::to_string(c.ranSlot));
      EXPECT_EQ(started, std::vector<std::string>{made[0].id});
    }
    // The next time is reckoned from now and not from the handled slot, which is what passes over
    // the slots between: the catch-up row goes from 09:45:03 to 09:50.
    EXPECT_EQ(task(t.id).nextAt, *next_run_at(c.schedule, now));
    // Handled once: the next tick finds nothing of this slot.
    ASSERT_TRUE(tick(now + 1000).ok());
    EXPECT_EQ(runs(t.id).size(), 1u);
  }
}

// A pending run counts as active just as a running one does. The slot is used up by a skip row and
// not kept for later, so nextAt moves a full day on.
TEST_F(Tick, ASlotOfATaskWithAnActiveRunIsSkippedAndTheScheduleMovesOn) {
  ScheduledTask t = todo_task();
  t.nextAt = kSlot;
  t = store_task(t);
  ScheduledRun waiting = running(t, "manual:1");
  waiting.status = run_status::kPending;
  ASSERT_TRUE(update_run(db, waiting).ok());
  ASSERT_TRUE(tick(kSlot + 1000).ok());
  const std::vector<ScheduledRun> made = runs(t.id);
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0].status, run_status::kPending);
  EXPECT_EQ(made[1].detail, skipped_detail(kSkipActive, 1000));
  EXPECT_EQ(task(t.id).nextAt, kSlot + 24 * 60 * kMinute);
  EXPECT_TRUE(started.empty());
}

TEST_F(Tick, RetriesFollowTwoFailuresOfASlotAndNoMore) {
  ScheduledTask t = todo_task();
  t.retryOnFailure = true;
  t.nextAt = kSlot;
  t = store_task(t);
  const std::string prefix = t.id + ":1:" + std::to_string(kSlot);
  ASSERT_TRUE(tick(kSlot).ok());
  // Each run fails at once; its retry comes 30 s, then 60 s, later.
  auto fail_last = [&](int64_t at) {
    // The newest run is the one that has just been started. Finishing it and scheduling its retry
    // are two separate calls, and the retry delay counts from the time given to the second.
    ScheduledRun run = runs(t.id).back();
    ASSERT_TRUE(finish_run(db, run, run_status::kFailed, "坏了").ok());
    ASSERT_TRUE(schedule_retry(db, run, at).ok());
  };
  fail_last(kSlot + 1000);
  // The first failure at 1000 ms plus 30 s makes the retry due at 31000 ms, so one millisecond
  // earlier nothing may start.
  ASSERT_TRUE(tick(kSlot + 30999).ok());
  EXPECT_EQ(runs(t.id).size(), 1u) << "not yet due";
  ASSERT_TRUE(tick(kSlot + 31000).ok());
  fail_last(kSlot + 32000);
  EXPECT_EQ(task(t.id).retryCount, 2u);
  // The second failure at 32000 ms plus 60 s is due at 92000 ms.
  ASSERT_TRUE(tick(kSlot + 92000).ok());
  fail_last(kSlot + 93000);
  // With two retries used, the third failure sets no new retry time, so a much later tick finds
  // nothing to start.
  ASSERT_TRUE(tick(kSlot + 500000).ok());
  EXPECT_EQ(claims(t.id), (std::vector<std::string>{"slot:" + prefix, "retry:" + prefix + ":1", "retry:" + prefix + ":2"}));
  EXPECT_EQ(runs(t.id)[1].scheduledAt, kSlot) << "a retry runs its slot";
  EXPECT_FALSE(task(t.id).retryAt);
  EXPECT_EQ(started.size(), 3u);
}

TEST_F(Tick, ARetryWaitsForAnActiveRunAndANewSlotClearsIt) {
  ScheduledTask t = todo_task();
  t.retryOnFailure = true;
  t.retryCount = 1;
  t.retrySlot = kSlot - 24 * 60 * kMinute;
  t.retryAt = kSlot - 5000;
  // The next regular slot is a day ahead, which leaves the retry as the one thing due in the ticks
  // that follow.
  t.nextAt = kSlot + 24 * 60 * kMinute;
  t = store_task(t);
  ScheduledRun active = running(t, "manual:1");
  const size_t before = events();
  ASSERT_TRUE(tick(kSlot).ok());
  EXPECT_EQ(runs(t.id).size(), 1u);
  // Unlike a slot, a retry that meets an active run is not turned into a skip. It keeps its time
  // and is taken by the first tick after the run has ended.
  EXPECT_EQ(task(t.id).retryAt, kSlot - 5000) << "still due";
  EXPECT_EQ(events(), before) << "nothing changed";
  ASSERT_TRUE(finish_run(db, active, run_status::kCancelled, "取消").ok());
  ASSERT_TRUE(tick(kSlot + 1000).ok());
  // The key names the failed slot of the day before and the retry's number, not the time at which
  // the retry starts.
  EXPECT_EQ(claims(t.id).back(), "retry:" + t.id + ":1:" + std::to_string(*t.retrySlot) + ":1");
  EXPECT_EQ(events(), before + 1);

  // A retry still ahead is replaced by a new regular run.
  ScheduledTask u = todo_task();
  u.retryOnFailure = true;
  u.retryCount = 1;
  u.retrySlot = kSlot - 24 * 60 * kMinute;
  // The retry is due at 20 s and the slot at 0 s. The tick at 2 s starts the slot's run, and all
  // three retry fields are reset with it.
  u.retryAt = kSlot + 20000;
  u.nextAt = kSlot;
  u = store_task(u);
  ASSERT_TRUE(tick(kSlot + 2000).ok());
  const ScheduledTask after = task(u.id);
  EXPECT_EQ(after.retryCount, 0u);
  EXPECT_FALSE(after.retryAt);
  EXPECT_FALSE(after.retrySlot);
  EXPECT_EQ(claims(u.id), std::vector<std::string>{"slot:" + u.id + ":1:" + std::to_string(kSlot)});
}

TEST_F(Tick, RunningRunsAreSettledByTheirKindStageAndTick) {
  struct Case {
    const char* stage;  // null: a todo run
    bool startup;
    const char* status;
    bool scheduled = true;
  };
  const Case cases[] = {
      {nullptr, false, run_status::kRunning},
      {nullptr, true, run_status::kInterrupted},
      {"ready", false, run_status::kSucceeded},
      {"completed", false, run_status::kSucceeded},
      {"paused", false, run_status::kPaused},
      {"failed", true, run_status::kFailed},
      {"canceled", false, run_status::kCancelled},
      {"interrupted", false, run_status::kInterrupted},
      {"coding", false, run_status::kRunning},
      {"coding", true, run_status::kInterrupted},
      {"ready", false, run_status::kRunning, false},
      {"ready", true, run_status::kInterrupted, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stage ? c.stage : "todo") + (c.startup ? " at start-up" : " at a thread tick"));
    const ScheduledTask t = store_task(todo_task());
    // The number gives each case a claim key of its own.
    ScheduledRun run = running(t, "manual:" + std::to_string(++n));
    if (c.stage) follow_delivery(run, c.stage, c.scheduled);
    ASSERT_TRUE(tick(kSlot, c.startup, c.startup).ok());
    const ScheduledRun after = *load_run(db, run.id);
    EXPECT_EQ(after.status, c.status);
    if (after.status == run_status::kRunning) continue;
    const bool mirrored = c.stage && c.scheduled;
    // An unfinished delivery met at start-up is interrupted but still keeps the delivery's detail,
    // "交付：coding". The orphan text is for runs with no scheduled delivery to copy from.
    EXPECT_EQ(after.detail, mirrored ? "交付：" + std::string(c.stage) : std::string(kRunOrphaned));
    EXPECT_TRUE(after.finishedAt);
  }
}

TEST_F(Tick, APendingRunIsNeverTouchedAndAnUnloadableDeliveryIsExplainedOnce) {
  const ScheduledTask t = store_task(todo_task());
  ScheduledRun pending = running(t, "manual:1");
  pending.status = run_status::kPending;
  ASSERT_TRUE(update_run(db, pending).ok());
  ASSERT_TRUE(tick(kSlot, true, true).ok());
  EXPECT_EQ(load_run(db, pending.id)->status, run_status::kPending);
  // Ends the first run so that the task has no active run when the second is claimed.
  ASSERT_TRUE(finish_run(db, pending, run_status::kCancelled, "").ok());

  ScheduledRun lost = running(t, "manual:2");
  // No delivery has this id. The run stays running with the reason in its detail, and the next
  // tick, finding the same state, neither writes nor sends again.
  lost.deliveryId = "no-such-delivery";
  ASSERT_TRUE(update_run(db, lost).ok());
  const size_t before = events();
  ASSERT_TRUE(tick(kSlot).ok());
  const ScheduledRun once = *load_run(db, lost.id);
  EXPECT_EQ(once.status, run_status::kRunning);
  EXPECT_NE(once.detail.find(dl::kCannotReadTask), std::string::npos) << once.detail;
  ASSERT_TRUE(tick(kSlot + 1000).ok());
  EXPECT_EQ(events(), before + 1) << "written once";
}

TEST_F(Tick, AnIdleTickIsOneQueryAndSendsNothing) {
  ScheduledTask later = todo_task();
  later.nextAt = kSlot + kMinute;
  store_task(later);
  int statements = 0;
  // SQLite calls the hook as a statement starts to run. The lambda captures nothing because the C
  // interface takes a plain function pointer; the counter travels through the context argument.
  sqlite3_trace_v2(
      db.raw(), SQLITE_TRACE_STMT,
      [](unsigned, void* count, void*, void*) {
        ++*static_cast<int*>(count);
        return 0;
      },
      &statements);
  ASSERT_TRUE(tick(kSlot).ok());
  // An empty mask turns the hook off, so later statements are not counted.
  sqlite3_trace_v2(db.raw(), 0, nullptr, nullptr);
  EXPECT_EQ(statements, 1);
  EXPECT_EQ(events(), 0u);
}

TEST_F(Tick, ALockedStoreFailsOneTickAndTheNextHandlesTheSameSlots) {
  ScheduledTask t = todo_task();
  t.nextAt = kSlot;
  t = store_task(t);
  auto other = open_scheduler_store();
  // BEGIN IMMEDIATE takes the write lock at once, so the other connection can still read but
  // cannot claim a run.
  ASSERT_TRUE(other->exec("BEGIN IMMEDIATE").ok());
  // Shortens the wait for the lock to 50 ms, after which the tick gives up.
  ASSERT_TRUE(db.exec("PRAGMA busy_timeout=50").ok());
  EXPECT_FALSE(tick(kSlot + 1000).ok());
  EXPECT_TRUE(runs(t.id).empty());
  ASSERT_TRUE(other->exec("ROLLBACK").ok());
  // The failed tick left nextAt as it was. At 2 s late the slot is still on time, so it runs and
  // is not skipped.
  ASSERT_TRUE(tick(kSlot + 2000).ok());
  ASSERT_EQ(runs(t.id).size(), 1u);
  EXPECT_EQ(runs(t.id)[0].status, run_status::kRunning);
}

TEST_F(Tick, ABrokenTaskIsSetAsideAndTheOthersAreHandled) {
  ScheduledTask broken = todo_task();
  broken.schedule.timezone = "Mars/Olympus";  // a zone a tzdata update dropped
  broken.nextAt = kSlot;
  broken = store_task(broken);
  // A due row whose JSON does not parse. The tick has to get past it and still return ok.
  ASSERT_TRUE(db.exec("INSERT INTO tasks VALUES('unreadable','p'," + std::to_string(kSlot) + ",'{')").ok());
  ScheduledTask fine = todo_task();
  fine.nextAt = kSlot;
  fine = store_task(fine);
  ASSERT_TRUE(tick(kSlot + 1000).ok());
  const std::vector<ScheduledRun> set_aside = runs(broken.id);
  ASSERT_EQ(set_aside.size(), 1u);
  EXPECT_EQ(set_aside[0].status, run_status::kSkipped);
  EXPECT_EQ(set_aside[0].detail, kBadZone);
  // Without a next time the broken task is no longer due, so it does not gain a new skip row at
  // each tick.
  EXPECT_FALSE(task(broken.id).nextAt);
  EXPECT_EQ(runs(fine.id).size(), 1u);
  EXPECT_EQ(started.size(), 1u);
  ASSERT_TRUE(tick(kSlot + 2000).ok());
  EXPECT_EQ(runs(broken.id).size(), 1u) << "not due again until saved";
}

TEST_F(Tick, TheThreadEndsAtTheStopFlag) {
  std::atomic<bool> ended{false};
  std::thread thread([&] {
    // The thread opens a connection of its own instead of sharing the fixture's.
    scheduler_thread(app, open_scheduler_store().value(), std::chrono::milliseconds(10));
    ended = true;
  });
  // Several 10 ms intervals pass here, which shows that the loop does not end by itself. If the
  // flag were not noticed, the join below would hang.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(ended);
  delivery->stopping.store(true, std::memory_order_release);
  thread.join();
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace quelt_lib::scheduler
