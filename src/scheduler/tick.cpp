#include "scheduler/tick.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "core/thread.hpp"
#include "engineering/delivery/delivery.hpp"
#include "engineering/delivery/store.hpp"
#include "scheduler/runs.hpp"
#include "scheduler/schedule.hpp"
#include "scheduler/store.hpp"

namespace quelt_lib::scheduler {

namespace {

namespace dl = engineering::delivery;

int64_t late(int64_t now, int64_t slot) {
  int64_t out = 0;
  if (!__builtin_sub_overflow(now, slot, &out)) return out;
  return slot < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

int64_t grace_window(const ScheduledTask& task) {
  return int64_t{std::min(task.graceMinutes, kMaxGraceMinutes)} * 60000;
}

std::string key(std::string_view kind, const ScheduledTask& task, int64_t slot) {
  return std::string(kind) + ":" + task.id + ":" + std::to_string(task.version) + ":" + std::to_string(slot);
}

core::Status insert_skipped(core::sqlite::Db& db, const ScheduledTask& task, int64_t slot, int64_t now,
                            std::string detail) {
  ScheduledRun run = new_run(task, run_status::kSkipped, slot);
  run.finishedAt = now;
  run.detail = std::move(detail);
  core::Result<core::sqlite::CachedStmt> insert = db.cached("INSERT INTO runs VALUES(?,?,?,?,?) ON CONFLICT DO NOTHING");
  QUELT_RETURN_IF_ERROR(insert);
  (*insert)->bind(1, run.id).bind(2, task.id).bind(3, key("skip", task, slot)).bind(4, run_status::kSkipped);
  (*insert)->bind(5, serialize_scheduled_run(run));
  return (*insert)->run();
}

// The quick check: one query, no transaction.
core::Result<bool> anything_to_do(core::sqlite::Db& db, int64_t now) {
  core::Result<core::sqlite::CachedStmt> check = db.cached(
      "SELECT EXISTS(SELECT 1 FROM tasks WHERE due<=?) OR EXISTS(SELECT 1 FROM runs WHERE status='running')");
  QUELT_RETURN_IF_ERROR(check);
  (*check)->bind(1, now);
  core::Result<core::sqlite::Step> step = (*check)->step();
  QUELT_RETURN_IF_ERROR(step);
  return *step == core::sqlite::Step::Row && (*check)->column_int(0) != 0;
}

// What a delivery stage makes of its run: the final status, or null while the delivery goes on.
const char* mirrored_status(std::string_view stage) {
  if (stage == dl::stage::kReady || stage == dl::stage::kCompleted) return run_status::kSucceeded;
  if (stage == dl::stage::kPaused) return run_status::kPaused;
  if (stage == "failed") return run_status::kFailed;
  if (stage == dl::stage::kCanceled) return run_status::kCancelled;
  if (stage == dl::stage::kInterrupted) return run_status::kInterrupted;
  return nullptr;
}

// Whether this process is starting or running the run's delivery: between an approval's commit
// and its delivery task's insert the task cannot be read yet, and that is no fault of the run.
bool delivery_under_way(const SchedulerApp& app, const std::string& deliveryId) {
  if (!app.delivery) return false;
  std::lock_guard lock(app.delivery->running.mu);
  return app.delivery->running.value.contains(deliveryId);
}

// In one write transaction, each write conditional on the row as read: an approval or a run body
// that writes the run first wins. True when a run was written.
core::Result<bool> settle_running_runs(core::sqlite::Db& db, const SchedulerApp& app, bool startup) {
  core::Result<core::sqlite::Transaction> tx = core::sqlite::Transaction::begin(db);
  QUELT_RETURN_IF_ERROR(tx);
  core::Result<std::vector<StoredRun>> running =
      query_stored_runs(db, "SELECT data FROM runs WHERE status='running'");
  QUELT_RETURN_IF_ERROR(running);
  bool changed = false;
  auto write = [&](ScheduledRun& run, const std::string& readData) -> core::Status {
    core::Result<bool> written = update_run_if_unchanged(db, run, readData);
    QUELT_RETURN_IF_ERROR(written);
    changed = changed || *written;
    return {};
  };
  auto finish = [&](StoredRun& stored, std::string_view status, std::string_view detail) -> core::Status {
    stored.run.status = status;
    stored.run.detail = detail;
    stored.run.finishedAt = now_ms();
    return write(stored.run, stored.data);
  };
  for (StoredRun& stored : *running) {
    ScheduledRun& run = stored.run;
    if (!run.deliveryId) {
      // Without a delivery it belongs to a run body; at start-up that body died with its process.
      if (startup) QUELT_TRY(finish(stored, run_status::kInterrupted, kRunOrphaned));
      continue;
    }
    core::Result<dl::Record> record = dl::load_delivery_task(*run.deliveryId);
    if (!record || !record->task.scheduled) {
      if (startup) {
        QUELT_TRY(finish(stored, run_status::kInterrupted, kRunOrphaned));
      } else if (!record && run.detail != record.error() && !delivery_under_way(app, *run.deliveryId)) {
        // It stays running; the detail says why it does not move, written once.
        run.detail = record.error();
        QUELT_TRY(write(run, stored.data));
      }
      continue;
    }
    const char* status = mirrored_status(record->task.stage);
    if (status == nullptr && !startup) continue;
    QUELT_TRY(finish(stored, status ? status : run_status::kInterrupted, record->task.detail));
  }
  QUELT_TRY(tx->commit());
  return changed;
}

// Due rows that cannot be read are left out, each named on standard error once per process.
// A deque: growing a vector of a thousand tasks moved each of them several times.
core::Result<std::deque<ScheduledTask>> read_due_tasks(core::sqlite::Db& db, int64_t now) {
  static std::mutex mu;
  static std::set<std::string> reported;
  core::Result<core::sqlite::CachedStmt> stmt = db.cached("SELECT id,data FROM tasks WHERE due<=?");
  QUELT_RETURN_IF_ERROR(stmt);
  (*stmt)->bind(1, now);
  std::deque<ScheduledTask> out;
  for (;;) {
    core::Result<core::sqlite::Step> step = (*stmt)->step();
    QUELT_RETURN_IF_ERROR(step);
    if (*step == core::sqlite::Step::Done) return out;
    core::Result<ScheduledTask> task = (*stmt)->column_type(1) == core::sqlite::ColumnType::Text
                                           ? parse_scheduled_task((*stmt)->column_text(1))
                                           : core::Result<ScheduledTask>(core::fail("data 列不是文本"));
    if (task) {
      out.push_back(std::move(*task));
      continue;
    }
    const std::string id = (*stmt)->column_text(0);
    std::lock_guard lock(mu);
    if (reported.insert(id).second) {
      core::log_line("定时任务 %s 无法读取，调度时跳过：%s", id.c_str(), task.error().c_str());
    }
  }
}

// One statement, prepared once per connection: the due phase runs it twice per task.
core::Status run_cached(core::sqlite::Db& db, std::string_view sql) {
  core::Result<core::sqlite::CachedStmt> stmt = db.cached(sql);
  QUELT_RETURN_IF_ERROR(stmt);
  return (*stmt)->run();
}

struct Handled {
  bool write = false;  // the task is to be written back
  std::vector<std::string> claimed;
};

// One due task's slot and retry, changing `task` in memory.
core::Result<Handled> handle_due_task(core::sqlite::Db& db, ScheduledTask& task, int64_t now, bool startup,
                                      bool woke) {
  Handled out;
  const int64_t grace = grace_window(task);
  if (task.nextAt && *task.nextAt <= now) {
    out.write = true;
    int64_t slot = *task.nextAt;
    if (grace > 0 && task.schedule.kind != schedule_kind::kOnce && late(now, slot) >= kCatchUpFromMs) {
      int64_t lo = std::max(*task.nextAt, late(now, grace));
      int64_t hi = now;
      while (lo <= hi) {
        const int64_t mid = lo + (hi - lo) / 2;
        core::Result<std::optional<int64_t>> c = next_run_at(task.schedule, mid - 1);
        QUELT_RETURN_IF_ERROR(c);
        if (*c && **c <= now) {
          slot = **c;
          lo = **c + 1;
        } else {
          hi = mid - 1;
        }
      }
    }
    const int64_t lateness = late(now, slot);
    const bool runs = (lateness <= kOnTimeMs && !startup && !woke) || (grace > 0 && lateness <= grace);
    if (runs) {
      core::Result<bool> active = has_active_run(db, task.id);
      QUELT_RETURN_IF_ERROR(active);
      if (*active) {
        QUELT_TRY(record_skipped_run(db, task, slot, now, kSkipActive));
      } else {
        core::Result<std::pair<std::string, bool>> claim = claim_run(db, task, key("slot", task, slot), slot);
        QUELT_RETURN_IF_ERROR(claim);
        if (claim->second) {
          out.claimed.push_back(std::move(claim->first));
          task.retryCount = 0;
          task.retryAt.reset();
          task.retrySlot.reset();
        }
      }
    } else {
      const char* reason = (startup || woke) ? kSkipWoke : grace > 0 ? kSkipBeyondGrace : kSkipNoGrace;
      QUELT_TRY(record_skipped_run(db, task, slot, now, reason));
    }
    core::Result<std::optional<int64_t>> next = next_run_at(task.schedule, now);
    QUELT_RETURN_IF_ERROR(next);
    task.nextAt = *next;
  }
  if (task.retryOnFailure && task.retryCount != 0 && task.retryAt && *task.retryAt <= now) {
    core::Result<bool> active = has_active_run(db, task.id);
    QUELT_RETURN_IF_ERROR(active);
    if (!*active) {
      const int64_t slot = task.retrySlot.value_or(*task.retryAt);
      const std::string claimKey = key("retry", task, slot) + ":" + std::to_string(task.retryCount);
      core::Result<std::pair<std::string, bool>> claim = claim_run(db, task, claimKey, slot);
      QUELT_RETURN_IF_ERROR(claim);
      if (claim->second) out.claimed.push_back(std::move(claim->first));
      task.retryAt.reset();
      out.write = true;
    }
  }
  if (out.write) QUELT_TRY(upsert_scheduled_task(db, task));
  return out;
}

// A task whose steps fail (a schedule its zone database no longer reads) must not hold up the
// others: its slot becomes a skipped run with the error, and it waits for its next save or resume.
core::Status set_task_aside(core::sqlite::Db& db, ScheduledTask task, int64_t now, const std::string& error) {
  const std::optional<int64_t> slot = task.nextAt ? task.nextAt : task.retryAt;
  if (slot) QUELT_TRY(insert_skipped(db, task, *slot, now, error));
  task.nextAt.reset();
  task.retryAt.reset();
  return upsert_scheduled_task(db, task);
}

// Steps 3 to 7: the due tasks in one write transaction. The claimed ids in claim order.
core::Result<std::vector<std::string>> handle_due_tasks(core::sqlite::Db& db, int64_t now, bool startup, bool woke,
                                                        bool& changed) {
  core::Result<core::sqlite::Transaction> tx = core::sqlite::Transaction::begin(db);
  QUELT_RETURN_IF_ERROR(tx);
  core::Result<std::deque<ScheduledTask>> due = read_due_tasks(db, now);
  QUELT_RETURN_IF_ERROR(due);
  std::vector<std::string> claimed;
  for (ScheduledTask& task : *due) {
    QUELT_TRY(run_cached(db, "SAVEPOINT due_task"));
    core::Result<Handled> handled = handle_due_task(db, task, now, startup, woke);
    if (handled) {
      QUELT_TRY(run_cached(db, "RELEASE due_task"));
      changed = changed || handled->write;
      for (std::string& id : handled->claimed) claimed.push_back(std::move(id));
      continue;
    }
    QUELT_TRY(db.exec("ROLLBACK TO due_task"));
    QUELT_TRY(db.exec("RELEASE due_task"));
    // The row as it was read, rather than a copy of every task kept for the rare failure.
    core::Result<ScheduledTask> stored = load_scheduled_task(db, task.id);
    QUELT_RETURN_IF_ERROR(stored);
    QUELT_TRY(set_task_aside(db, std::move(*stored), now, handled.error()));
    changed = true;
  }
  QUELT_TRY(tx->commit());
  return claimed;
}

}  // namespace

core::Status record_skipped_run(core::sqlite::Db& db, const ScheduledTask& task, int64_t slot, int64_t now,
                                std::string_view reason) {
  return insert_skipped(db, task, slot, now,
                        std::string(reason) + "（偏差 " + std::to_string(late(now, slot)) + " 毫秒）");
}

core::Status scheduler_tick(core::sqlite::Db& db, const SchedulerApp& app, int64_t now, bool startup, bool woke,
                            const RunStarter& start) {
  core::Result<bool> busy = anything_to_do(db, now);
  QUELT_RETURN_IF_ERROR(busy);
  if (!*busy) return {};
  core::Result<bool> settled = settle_running_runs(db, app, startup);
  QUELT_RETURN_IF_ERROR(settled);
  bool changed = *settled;
  core::Result<std::vector<std::string>> claimed = handle_due_tasks(db, now, startup, woke, changed);
  if (!claimed) {
    if (*settled) emit_scheduler_changed();
    return core::fail(claimed.error());
  }
  for (std::string& id : *claimed) start(app, std::move(id));
  if (changed) emit_scheduler_changed();
  return {};
}

core::Status scheduler_tick(core::sqlite::Db& db, const SchedulerApp& app, int64_t now, bool startup, bool woke) {
  return scheduler_tick(db, app, now, startup, woke, spawn_scheduled_run);
}

void scheduler_thread(SchedulerApp app, core::sqlite::Db db, std::chrono::milliseconds period,
                      const std::function<int64_t()>& wallClock) {
  int64_t previous = wallClock();
  for (;;) {
    std::this_thread::sleep_for(period);  // resumes after a signal for the rest of the period
    if (app.quitting()) return;
    const int64_t current = wallClock();
    if (core::Status s = scheduler_tick(db, app, current, false, late(current, previous) > kWokeGapMs); !s) {
      core::log_line("调度失败：%s", s.error().c_str());
    }
    previous = current;
  }
}

core::Status start_scheduler(const SchedulerApp& app) {
  core::Result<core::sqlite::Db> db = open_scheduler_store();
  if (!db) {
    core::log_line("无法打开调度库：%s", db.error().c_str());
    return {};
  }
  if (core::Status s = scheduler_tick(*db, app, now_ms(), true, true); !s) {
    core::log_line("调度恢复失败：%s", s.error().c_str());
    return {};
  }
  auto conn = std::make_shared<core::sqlite::Db>(std::move(*db));
  return core::spawn_named_detached("quelt-scheduler", [app, conn] { scheduler_thread(app, std::move(*conn)); });
}

}  // namespace quelt_lib::scheduler
