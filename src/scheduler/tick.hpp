// The scheduler's tick: once a second it settles running runs, then, in one write transaction,
// runs, catches up or skips the slots that have come, claims due retries and moves each task's next
// time; the runs it claimed start after the commit. The caller passes the clock and the flags, so a
// tick can be driven with any `now`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "scheduler/records.hpp"
#include "scheduler/validation.hpp"

namespace quelt_lib::scheduler {

inline constexpr int64_t kOnTimeMs = 5000;        // a slot this late still runs at a plain tick
inline constexpr int64_t kWokeGapMs = 5000;       // a longer gap between tick starts: a woke tick
inline constexpr int64_t kCatchUpFromMs = 60000;  // this late, search for the latest missed slot
inline constexpr uint32_t kMaxGraceMinutes = 1440;

inline constexpr const char* kSkipActive = "同一任务正在运行或等待确认，已跳过";
inline constexpr const char* kSkipWoke = "休眠或启动时错过计划，已跳过";
inline constexpr const char* kSkipBeyondGrace = "错过计划超过补跑宽限，已跳过";
inline constexpr const char* kSkipNoGrace = "错过计划超过 5 秒，已跳过";
inline constexpr const char* kRunOrphaned = "应用退出，原运行未自动重试";

// Starts the claimed run; the tick calls it after its commit, in claim order.
using RunStarter = std::function<void(const SchedulerApp&, std::string runId)>;

// One tick. `startup`: the tick of start_scheduler; `woke`: that tick, or one after a gap of more
// than kWokeGapMs. The default starter is spawn_scheduled_run.
core::Status scheduler_tick(core::sqlite::Db& db, const SchedulerApp& app, int64_t now, bool startup, bool woke);
core::Status scheduler_tick(core::sqlite::Db& db, const SchedulerApp& app, int64_t now, bool startup, bool woke,
                            const RunStarter& start);

// The slot as a skipped run under "skip:<task>:<version>:<slot>"; an existing key changes nothing.
core::Status record_skipped_run(core::sqlite::Db& db, const ScheduledTask& task, int64_t slot, int64_t now,
                                std::string_view reason);

// The thread body: a tick every `period` until the delivery stop flag is seen; owns `db`.
void scheduler_thread(SchedulerApp app, core::sqlite::Db db, std::chrono::milliseconds period = std::chrono::seconds(1));

// Opens the store, runs the start-up tick here and starts the thread. Store and tick failures are
// standard-error lines and leave no scheduler; an error is returned only when no thread could start.
core::Status start_scheduler(const SchedulerApp& app);

}  // namespace quelt_lib::scheduler
