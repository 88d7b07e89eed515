// next_run_at on its worst cases, each scanning the whole 2929-day horizon in a zone with daylight
// saving time (a Sunday 29 February that does not come, and a 31 February), against a bare loop
// making the same date steps with one offset lookup each, in one run: the tick calls it inside its
// write transaction, many times per task in its catch-up search, and every writer waits meanwhile.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <date/date.h>
#include <date/tz.h>

#include "rounds.hpp"
#include "scheduler/schedule.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace scheduler = quelt_lib::scheduler;

constexpr int kRounds = 25;
constexpr int kCallsPerRound = 400;
constexpr double kGoal = 1.5;
constexpr const char* kZone = "Europe/Berlin";

struct WorstCase {
  const char* name;
  const char* expression;
  date::year_month_day from;
};

int64_t ms_of(date::year_month_day ymd) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(date::sys_days{ymd}.time_since_epoch()).count();
}

volatile int64_t sink = 0;

double ours(const WorstCase& c) {
  const scheduler::Schedule schedule{scheduler::schedule_kind::kCron, kZone, c.expression, std::nullopt};
  const int64_t after = ms_of(c.from);
  const auto start = Clock::now();
  for (int i = 0; i < kCallsPerRound; ++i) {
    auto next = scheduler::next_run_at(schedule, after + i);
    if (next || next.error() != scheduler::kNoNextRun) {
      std::fprintf(stderr, "%s: expected the whole horizon to be searched in vain\n", c.name);
      std::exit(1);
    }
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The same 2929 dates, each with one offset lookup at local midnight.
double bare_loop(const WorstCase& c) {
  const date::time_zone* zone = date::locate_zone(kZone);
  const int first = date::sys_days{c.from}.time_since_epoch().count();
  const auto start = Clock::now();
  for (int i = 0; i < kCallsPerRound; ++i) {
    int64_t total = 0;
    for (int day = first; day < first + scheduler::kHorizonDays; ++day) {
      const date::local_seconds local{std::chrono::seconds{int64_t{day} * 86400 + i}};
      total += zone->get_info(local).first.offset.count();
    }
    sink = sink + total;
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  using namespace date::literals;
  const WorstCase cases[] = {
      // Sunday leap days: 2032, then 2060.
      {"scheduler_next_run_feb29", "0 0 29 2 */7", 2032_y / 3 / 1},
      {"scheduler_next_run_feb31", "0 0 31 2 *", 2026_y / 1 / 1},
  };
  for (const WorstCase& c : cases) {
    const quelt_bench::Pairs pairs =
        quelt_bench::run_pairs(kRounds, [&] { return ours(c); }, [&] { return bare_loop(c); });
    std::printf("%s: %d calls per round, median %.3f ms per call (bare loop %.3f ms)\n", c.name, kCallsPerRound,
                quelt_bench::median_of(pairs.ours) * 1000 / kCallsPerRound,
                quelt_bench::median_of(pairs.baseline) * 1000 / kCallsPerRound);
    quelt_bench::print_ratio(c.name, pairs, kGoal, quelt_bench::Better::Lower);
  }
  return 0;
}
