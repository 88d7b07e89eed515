// The scheduler tick over 1,000 due tasks against the same statements with every text prepared in
// advance (run and task JSON, ids, next times) in one BEGIN IMMEDIATE through the SQLite C API;
// and an idle tick against the bare quick-check query, in one run. Every save, approval and run
// body waits on the tick's write lock, and the idle tick runs every second.
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/ids.hpp"
#include "core/sqlite.hpp"
#include "rounds.hpp"
#include "scheduler/records.hpp"
#include "scheduler/runs.hpp"
#include "scheduler/schedule.hpp"
#include "scheduler/store.hpp"
#include "scheduler/tick.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace scheduler = quelt_lib::scheduler;
namespace sqlite = quelt_lib::core::sqlite;

// Each due round handles kTasks tasks, and each idle round repeats the tick kIdleTicks times,
// because a single idle tick is too short to time well.
constexpr int kTasks = 1000;
constexpr int kRounds = 15;
constexpr int kIdleTicks = 20000;
constexpr int64_t kNow = 1767258001000;  // a second after a daily 09:00 UTC slot

// Gives the same task for the same i, which lets prepare_texts build ids, claims and JSON that
// match the rows reset stores. nextAt is 1767258000000, one second before kNow, so each task is
// due.
scheduler::ScheduledTask task_of(int i) {
  scheduler::ScheduledTask t;
  t.id = "task-" + std::to_string(i);
  t.version = 1;
  t.name = "检查 " + std::to_string(i);
  t.projectPath = "/bench/project";
  t.workDir = "/bench/project";
  t.kind = scheduler::task_kind::kTodo;
  t.schedule = {scheduler::schedule_kind::kDaily, "UTC", "09:00", std::nullopt};
  t.nextAt = kNow - 1000;
  return t;
}

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench_scheduler_tick: %s\n", what);
    std::exit(1);
  }
}

// Every task due again, no runs.
void reset(sqlite::Db& db) {
  // Runs must go as well as tasks: those left by the previous round are still running and hold the
  // claims of the same slots, so the tasks would not start again.
  must(db.exec("DELETE FROM runs; DELETE FROM tasks").ok(), "reset");
  // One transaction around the 1,000 upserts means one commit instead of one per task.
  must(db.exec("BEGIN").ok(), "begin");
  for (int i = 0; i < kTasks; ++i) must(scheduler::upsert_scheduled_task(db, task_of(i)).ok(), "store a task");
  must(db.exec("COMMIT").ok(), "commit");
}

// The vectors run in parallel: index i in each belongs to task i. One nextDue is enough because
// all tasks share the same daily schedule.
struct Prepared {
  std::vector<std::string> taskIds, claims, runIds, runTexts, taskTexts;
  int64_t nextDue = 0;
};

Prepared prepare_texts() {
  Prepared p;
  for (int i = 0; i < kTasks; ++i) {
    scheduler::ScheduledTask t = task_of(i);
    p.taskIds.push_back(t.id);
    // Task id, version and slot time, for example "slot:task-7:1:1767258000000".
    p.claims.push_back("slot:" + t.id + ":1:" + std::to_string(*t.nextAt));
    scheduler::ScheduledRun run;
    // Made once, outside any timed span, and reused in each round; this works because reset
    // empties the runs table.
    run.id = quelt_lib::core::uuid_v4();
    run.taskId = t.id;
    run.version = 1;
    run.name = t.name;
    run.projectPath = t.projectPath;
    run.workDir = t.workDir;
    run.status = scheduler::run_status::kRunning;
    run.scheduledAt = *t.nextAt;
    run.detail = scheduler::kCheckingTask;
    p.runIds.push_back(run.id);
    p.runTexts.push_back(scheduler::serialize_scheduled_run(run));
    // Only now may nextAt move on: the claim and the run above need the slot that is due. It goes
    // from 1767258000000 to 1767344400000, 09:00 on the next day, and the task text below stores
    // that new time.
    t.nextAt = *scheduler::next_run_at(t.schedule, kNow).value();
    p.nextDue = *t.nextAt;
    p.taskTexts.push_back(scheduler::serialize_scheduled_task(t));
  }
  return p;
}

// The SQL doubles as the error message. The caller owns the statement and must finalize it.
sqlite3_stmt* prep(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  must(sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK, sql);
  return s;
}

// Steps through all rows without reading them, then resets the statement so that it can be bound
// again. A reset keeps the old bindings.
void step_all(sqlite3_stmt* s) {
  while (sqlite3_step(s) == SQLITE_ROW) {
  }
  sqlite3_reset(s);
}

// Binds without a copy, so `text` must stay alive and unchanged until the statement has run; the
// strings in Prepared outlive each use.
void bind_text(sqlite3_stmt* s, int i, const std::string& text) {
  sqlite3_bind_text(s, i, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

// One row, true when a task is due or a run is still running. On an idle store both parts are
// false, and this query is the whole baseline of the idle figure.
constexpr const char* kQuickCheck =
    "SELECT EXISTS(SELECT 1 FROM tasks WHERE due<=?) OR EXISTS(SELECT 1 FROM runs WHERE status='running')";

// The tick's statements, texts ready.
double bare_tick(sqlite::Db& db, const Prepared& p) {
  reset(db);
  sqlite3* raw = db.raw();
  // The clock starts after the reset but before the statements are prepared, so compiling them
  // counts, as do the commit and the finalizing at the end.
  const auto start = Clock::now();
  sqlite3_stmt* quick = prep(raw, kQuickCheck);
  sqlite3_bind_int64(quick, 1, kNow);
  step_all(quick);
  sqlite3_stmt* running = prep(raw, "SELECT data FROM runs WHERE status='running'");
  step_all(running);
  // IMMEDIATE takes the write lock here instead of at the first insert, so the reads that follow
  // already hold it.
  must(sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK, "begin");
  sqlite3_stmt* due = prep(raw, "SELECT id,data FROM tasks WHERE due<=?");
  sqlite3_bind_int64(due, 1, kNow);
  step_all(due);
  sqlite3_stmt* active = prep(raw, "SELECT EXISTS(SELECT 1 FROM runs WHERE task=? AND status IN ('running','pending'))");
  sqlite3_stmt* claim = prep(raw, "SELECT id FROM runs WHERE claim=?");
  sqlite3_stmt* insert = prep(raw, "INSERT INTO runs VALUES(?,?,?,'running',?) ON CONFLICT DO NOTHING");
  sqlite3_stmt* upsert = prep(raw, "INSERT INTO tasks VALUES(?1,?2,?3,?4) ON CONFLICT(id) DO UPDATE SET project=?2,due=?3,data=?4");
  for (int i = 0; i < kTasks; ++i) {
    // A savepoint per task nests inside the open transaction; releasing it does not commit, so
    // only the final COMMIT does.
    sqlite3_exec(raw, "SAVEPOINT due_task", nullptr, nullptr, nullptr);
    bind_text(active, 1, p.taskIds[i]);
    step_all(active);
    bind_text(claim, 1, p.claims[i]);
    step_all(claim);
    bind_text(insert, 1, p.runIds[i]);
    bind_text(insert, 2, p.taskIds[i]);
    bind_text(insert, 3, p.claims[i]);
    bind_text(insert, 4, p.runTexts[i]);
    step_all(insert);
    // The row exists since reset, so the conflict branch updates it, moving due to the next day
    // and replacing the JSON.
    bind_text(upsert, 1, p.taskIds[i]);
    sqlite3_bind_text(upsert, 2, "/bench/project", -1, SQLITE_STATIC);
    sqlite3_bind_int64(upsert, 3, p.nextDue);
    bind_text(upsert, 4, p.taskTexts[i]);
    step_all(upsert);
    sqlite3_exec(raw, "RELEASE due_task", nullptr, nullptr, nullptr);
  }
  must(sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK, "commit");
  for (sqlite3_stmt* s : {quick, running, due, active, claim, insert, upsert}) sqlite3_finalize(s);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Resets the store outside the clock, then times one tick. The callback only counts the started
// runs, so no run body is executed or timed.
double our_tick(sqlite::Db& db, const scheduler::SchedulerApp& app) {
  reset(db);
  int started = 0;
  const auto start = Clock::now();
  must(scheduler::scheduler_tick(db, app, kNow, false, false, [&](const scheduler::SchedulerApp&, std::string) {
         ++started;
       }).ok(), "tick");
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Without this check, a tick that skipped tasks would look fast.
  must(started == kTasks, "every task claimed");
  return seconds;
}

// The statement is prepared and finalized outside the clock, leaving just bind, step and reset for
// each of the 20,000 repeats.
double bare_idle(sqlite::Db& db) {
  sqlite3_stmt* quick = prep(db.raw(), kQuickCheck);
  const auto start = Clock::now();
  for (int i = 0; i < kIdleTicks; ++i) {
    sqlite3_bind_int64(quick, 1, kNow);
    step_all(quick);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  sqlite3_finalize(quick);
  return seconds;
}

// Does not reset the store: it relies on main having made it idle, and its callback ignores
// anything that is started.
double our_idle(sqlite::Db& db, const scheduler::SchedulerApp& app) {
  const auto start = Clock::now();
  for (int i = 0; i < kIdleTicks; ++i) {
    must(scheduler::scheduler_tick(db, app, kNow, false, false, [](const scheduler::SchedulerApp&, std::string) {}).ok(),
         "idle tick");
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  char home[] = "/tmp/quelt-bench-tick-XXXXXX";
  must(::mkdtemp(home) != nullptr, "mkdtemp");
  ::setenv("HOME", home, 1);
  ::setenv("XDG_DATA_HOME", (std::string(home) + "/data").c_str(), 1);
  // The environment has to point at the temporary folder before the store is opened.
  auto opened = scheduler::open_scheduler_store();
  must(opened.ok(), "open the store");
  sqlite::Db db = std::move(opened).value();
  const scheduler::SchedulerApp app{};
  const Prepared prepared = prepare_texts();

  // Both functions reset the store themselves, so neither depends on what the other left behind.
  const quelt_bench::Pairs due = quelt_bench::run_pairs(kRounds, [&] { return our_tick(db, app); },
                                                        [&] { return bare_tick(db, prepared); });
  std::printf("tick over %d due tasks: median %.2f ms (same statements, texts ready: %.2f ms)\n", kTasks,
              quelt_bench::median_of(due.ours) * 1000, quelt_bench::median_of(due.baseline) * 1000);
  quelt_bench::print_ratio("scheduler_tick_due", due, 1.5, quelt_bench::Better::Lower);

  // Nothing due, nothing running: later slots only.
  must(db.exec("DELETE FROM runs; UPDATE tasks SET due=due+86400000").ok(), "make idle");
  const quelt_bench::Pairs idle =
      quelt_bench::run_pairs(kRounds, [&] { return our_idle(db, app); }, [&] { return bare_idle(db); });
  // Seconds per round become microseconds per tick: a round of 0.02 s is 0.02 * 1e6 / 20000 = 1
  // us.
  std::printf("idle tick: median %.2f us (bare quick check: %.2f us)\n", quelt_bench::median_of(idle.ours) * 1e6 / kIdleTicks,
              quelt_bench::median_of(idle.baseline) * 1e6 / kIdleTicks);
  quelt_bench::print_ratio("scheduler_tick_idle", idle, 1.2, quelt_bench::Better::Lower);
  std::filesystem::remove_all(home);
  return 0;
}
