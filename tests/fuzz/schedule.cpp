// Schedules: one cron field between bounds, a zone name, and a whole schedule at an instant. No
// answer may fall outside what was asked: a field's values inside its bounds, sorted and single; a
// next run strictly later than the instant and no further than the search horizon.
#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include <date/tz.h>

#include "core/json.hpp"
#include "scheduler/records.hpp"
#include "scheduler/schedule.hpp"
#include "fuzz_support.hpp"

namespace quelt_fuzz {

namespace {

namespace ql = quelt_lib;
namespace sch = ql::scheduler;

constexpr int64_t kDayMs = 86'400'000;

void cron_field(InputReader& in) {
  const uint32_t min = in.take_byte() % 8;
  const uint32_t max = min + in.take_byte() % 64;
  auto values = sch::parse_cron_field(in.rest(), min, max);
  if (!values) return;
  if (values->empty()) property_failed("a cron field that selects nothing reads", std::string(in.rest()));
  if (!std::is_sorted(values->begin(), values->end()) ||
      std::adjacent_find(values->begin(), values->end()) != values->end()) {
    property_failed("a cron field's values are not sorted and single", std::string(in.rest()));
  }
  if (values->front() < min || values->back() > max) property_failed("a cron value outside its bounds", std::string(in.rest()));
}

int64_t take_instant(InputReader& in) {
  uint64_t raw = 0;
  for (int i = 0; i < 8; ++i) raw = raw << 8 | in.take_byte();
  // Mostly instants near now, where schedules live; sometimes any value at all.
  if (raw >> 63) return static_cast<int64_t>(raw << 1);
  return 1'700'000'000'000 + static_cast<int64_t>(raw % (uint64_t{200} * 365 * kDayMs)) - 100 * 365 * kDayMs;
}

void schedule_at(InputReader& in) {
  const int64_t after = take_instant(in);
  sch::Schedule schedule;
  const uint8_t weekday = in.take_byte();
  if (weekday != 0xff) schedule.weekday = weekday % 9;
  schedule.kind = std::string(in.take_piece());
  schedule.timezone = std::string(in.take_piece());
  schedule.value = std::string(in.rest());
  auto next = sch::next_run_at(schedule, after);
  if (!next || !*next) return;
  const int64_t at = **next;
  const std::string what = schedule.kind + " " + schedule.timezone + " " + schedule.value + " after " + std::to_string(after);
  if (at <= after) property_failed("a next run not later than the instant", what);
  // The horizon counts local dates from the reference date: a zone's offset adds at most a day.
  if (schedule.kind != "once" && after < std::numeric_limits<int64_t>::max() - (sch::kHorizonDays + 2) * kDayMs &&
      at > after + (sch::kHorizonDays + 2) * kDayMs) {
    property_failed("a next run beyond the horizon", what + " -> " + std::to_string(at));
  }
  // The run found is the first: asked again from just before it, the answer is the same.
  auto again = sch::next_run_at(schedule, at - 1);
  if (!again || !*again || **again != at) property_failed("a next run that is not the first after the instant", what);
}

// A stored task's text: read, written and read again to the same schedule.
void stored_task(std::string_view text) {
  auto task = sch::parse_scheduled_task(text);
  if (!task) return;
  const std::string written = ql::core::json::to_compact(sch::scheduled_task_json(*task));
  auto again = sch::parse_scheduled_task(written);
  if (!again) property_failed("a written task does not read back", again.error());
  if (ql::core::json::to_compact(sch::scheduled_task_json(*again)) != written) property_failed("a written task reads back changed", written);
}

}  // namespace

int schedule_entry(const uint8_t* data, size_t size) {
  // A zone's rules are read from its file at its first use; reading them all at the first call
  // keeps a slow disk from counting as a hang of whichever input meets a zone first.
  static const bool zonesRead = [] {
    for (const date::time_zone& zone : date::get_tzdb().zones) (void)zone.get_info(date::sys_seconds{});
    return true;
  }();
  (void)zonesRead;
  InputReader in(data, size);
  switch (in.take_byte() % 4) {
    case 0: cron_field(in); break;
    case 1: (void)sch::is_known_zone(in.rest()); break;
    case 2: schedule_at(in); break;
    case 3: stored_task(in.rest()); break;
  }
  return 0;
}

}  // namespace quelt_fuzz
