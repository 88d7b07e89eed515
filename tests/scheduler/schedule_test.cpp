// Next run times against the machine's tzdata, on an injected `after`.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <date/date.h>

#include "scheduler/schedule.hpp"

namespace quelt_lib::scheduler {
namespace {

using namespace date::literals;

// ms since the epoch of a UTC date and time.
int64_t utc(date::year_month_day ymd, int h = 0, int m = 0, int s = 0, int ms = 0) {
  // Days, hours and the smaller parts are added as durations, so the sum takes the finest unit,
  // milliseconds, and no part is rounded away. The parts carry over: an hour of 24 would give
  // midnight of the next day.
  const auto t = date::sys_days{ymd} + std::chrono::hours{h} + std::chrono::minutes{m} + std::chrono::seconds{s} +
                 std::chrono::milliseconds{ms};
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Five-field cron schedule with no weekday of its own, since cron keeps its weekdays in the fifth
// field. The zone defaults to UTC, so most expected times in the cron cases can be read straight
// off the fields.
Schedule cron(std::string value, std::string zone = "UTC") {
  return {schedule_kind::kCron, std::move(zone), std::move(value), std::nullopt};
}

// The kind is taken as a plain string so that the refusal cases can also pass kinds that do not
// exist, such as "hourly" or "Daily".
Schedule at(std::string kind, std::string zone, std::string value, std::optional<uint32_t> weekday = std::nullopt) {
  return {std::move(kind), std::move(zone), std::move(value), weekday};
}

// One expectation for next_run_at: the schedule, the reference time and the answer. Both times are
// in UTC milliseconds, whatever the schedule's zone.
struct Case {
  const char* what;
  Schedule schedule;
  int64_t after;
  std::optional<int64_t> next;  // nullopt: none (a once time that has passed)
};

// Two layers are checked in turn: the Result must hold a value, and the optional inside it must
// equal the expected one. An empty optional is thus a correct answer for a passed once time, while
// an error is not.
void expect_next(const Case& c) {
  core::Result<std::optional<int64_t>> next = next_run_at(c.schedule, c.after);
  // The assert guards the dereference below. Its return leaves this helper alone, so the loop in
  // the calling test goes on to the next case.
  ASSERT_TRUE(next) << c.what << ": " << next.error();
  EXPECT_EQ(*next, c.next) << c.what;
}

TEST(NextRunAt, CronTimes) {
  const Case cases[] = {
      // Friday 2026-01-09 09:00 in Shanghai (UTC+8) is 01:00 UTC.
      {"weekdays skip the weekend", cron("0 9 * * 1-5", "Asia/Shanghai"), utc(2026_y / 1 / 9, 1),
       utc(2026_y / 1 / 12, 1)},
      {"steps of 15", cron("*/15 * * * *"), utc(2026_y / 1 / 9, 10, 7, 30), utc(2026_y / 1 / 9, 10, 15)},
      {"strictly later", cron("*/15 * * * *"), utc(2026_y / 1 / 9, 10, 15), utc(2026_y / 1 / 9, 10, 30)},
      {"a millisecond past the minute", cron("* * * * *"), utc(2026_y / 1 / 9, 10, 0, 0, 1),
       utc(2026_y / 1 / 9, 10, 1)},
      {"across the year", cron("0 0 1 1 *"), utc(2026_y / 12 / 31, 23, 59, 59, 999), utc(2027_y / 1 / 1)},
      {"leap day three years on", cron("0 0 29 2 *"), utc(2025_y / 1 / 10), utc(2028_y / 2 / 29)},
      {"plus signs", cron("+5 +9 * * *"), utc(2026_y / 1 / 9), utc(2026_y / 1 / 9, 9, 5)},
      {"white space of any run", cron(" \t0\t9\n*  * *\r\n"), utc(2026_y / 1 / 9), utc(2026_y / 1 / 9, 9)},
      // 2026-01-01 is a Thursday; its Mondays are the 5th, 12th, 19th and 26th.
      {"day fields or'ed: a Monday", cron("0 0 1 * 1"), utc(2026_y / 1 / 1), utc(2026_y / 1 / 5)},
      {"day fields or'ed: the first", cron("0 0 1 * 1"), utc(2026_y / 1 / 26), utc(2026_y / 2 / 1)},
      {"star day and'ed: odd Mondays", cron("0 0 */2 * 1"), utc(2026_y / 1 / 5), utc(2026_y / 1 / 19)},
      {"star weekday and'ed", cron("0 0 29 2 */7"), utc(2026_y / 1 / 1), utc(2032_y / 2 / 29)},
      {"Sunday as 0", cron("0 12 * * 0"), utc(2026_y / 1 / 5), utc(2026_y / 1 / 11, 12)},
      {"Sunday as 7", cron("0 12 * * 7"), utc(2026_y / 1 / 5), utc(2026_y / 1 / 11, 12)},
      {"Sunday as both", cron("0 12 * * 0,7"), utc(2026_y / 1 / 11, 12), utc(2026_y / 1 / 18, 12)},
      {"minute */60 is minute 0", cron("*/60 * * * *"), utc(2026_y / 1 / 9, 10, 0, 1), utc(2026_y / 1 / 9, 11)},
  };
  for (const Case& c : cases) expect_next(c);
}

// Pins the search limit from both sides. 2928 is 8 × 366 days, enough to span any eight years, and
// the last of those days is still searched.
TEST(NextRunAt, HorizonIsTheReferenceDateAndThe2928After) {
  // Sunday leap days: 2032, then 2060; none in the eight years before 2032.
  const Schedule s = cron("0 0 29 2 */7");
  const int64_t target = utc(2032_y / 2 / 29);
  const int64_t dayMs = 86400000;
  // 2928 days before 2032-02-29 is 2024-02-23. The search passes the leap days of 2024, a
  // Thursday, and 2028, a Tuesday, and finds the target on its last day.
  EXPECT_EQ(*next_run_at(s, target - int64_t{2928} * dayMs), target);
  // Starting one day earlier puts the target just outside the limit, which gives an error and not
  // an empty optional.
  EXPECT_EQ(next_run_at(s, target - int64_t{2929} * dayMs).error(), kNoNextRun);
  // 31 February is valid field by field but matches no date, so it is the limit that ends this
  // search.
  EXPECT_EQ(next_run_at(cron("0 0 31 2 *", "Europe/Berlin"), utc(2026_y / 1 / 1)).error(), kNoNextRun);
}

TEST(NextRunAt, DailyAndWeekly) {
  // An answer must be later than the reference to the millisecond: at 09:30:00.500 today's 09:30
  // has gone. Weekly days run from 1 for Monday to 7 for Sunday. They are read in the schedule's
  // zone: Monday 08:00 in New York is 13:00 UTC in January, at UTC-5.
  const Case cases[] = {
      {"daily later today", at(schedule_kind::kDaily, "UTC", "09:30", std::nullopt), utc(2026_y / 1 / 9, 8),
       utc(2026_y / 1 / 9, 9, 30)},
      {"daily half a second past: tomorrow", at(schedule_kind::kDaily, "UTC", "09:30", std::nullopt),
       utc(2026_y / 1 / 9, 9, 30, 0, 500), utc(2026_y / 1 / 10, 9, 30)},
      // One-digit hours and minutes read as the usual %H and %M parsers read them.
      {"one-digit hour", at(schedule_kind::kDaily, "UTC", "9:30", std::nullopt), utc(2026_y / 1 / 9),
       utc(2026_y / 1 / 9, 9, 30)},
      {"one-digit minute", at(schedule_kind::kDaily, "UTC", " 09:5 ", std::nullopt), utc(2026_y / 1 / 9),
       utc(2026_y / 1 / 9, 9, 5)},
      {"daily ignores the weekday", at(schedule_kind::kDaily, "UTC", "00:00", 0u), utc(2026_y / 1 / 9, 1),
       utc(2026_y / 1 / 10)},
      // Friday 2026-01-09; Sunday is the 11th.
      {"weekly Sunday", at(schedule_kind::kWeekly, "UTC", "09:30", 7u), utc(2026_y / 1 / 9),
       utc(2026_y / 1 / 11, 9, 30)},
      {"weekly in another zone", at(schedule_kind::kWeekly, "America/New_York", "08:00", 1u), utc(2026_y / 1 / 9),
       utc(2026_y / 1 / 12, 13)},
  };
  for (const Case& c : cases) expect_next(c);
}

TEST(NextRunAt, ClockChangesInBerlin) {
  // 2026: clocks jump 02:00 → 03:00 on 29 March (CET → CEST) and fall back 03:00 → 02:00 on 25 October.
  const Schedule daily0230{schedule_kind::kDaily, "Europe/Berlin", "02:30", std::nullopt};
  // Berlin is UTC+1 in winter and UTC+2 in summer. After 02:30 on 28 March the next day has no
  // 02:30, so the run moves to 30 March, 02:30 CEST or 00:30 UTC. On 25 October 02:30 comes twice,
  // at 00:30 and 01:30 UTC; the first one counts, and a reference between the two goes on to 26
  // October. Cron at 01:45 CET finds neither 02:00 nor 02:30 and lands on 03:00 CEST, which is
  // 01:00 UTC.
  const Case cases[] = {
      {"once in winter", at(schedule_kind::kOnce, "Europe/Berlin", "2030-01-01T09:00", std::nullopt),
       utc(2026_y / 1 / 1), utc(2030_y / 1 / 1, 8)},
      {"once passed", at(schedule_kind::kOnce, "Europe/Berlin", "2030-01-01T09:00", std::nullopt),
       utc(2030_y / 1 / 1, 8), std::nullopt},
      {"once in the overlap takes the earlier", at(schedule_kind::kOnce, "Europe/Berlin", "2026-10-25T02:30"),
       utc(2026_y / 1 / 1), utc(2026_y / 10 / 25, 0, 30)},
      {"daily skips the missing 02:30", daily0230, utc(2026_y / 3 / 28, 1, 30), utc(2026_y / 3 / 30, 0, 30)},
      {"daily runs the first 02:30 of the overlap", daily0230, utc(2026_y / 10 / 24, 0, 30),
       utc(2026_y / 10 / 25, 0, 30)},
      {"and not the second", daily0230, utc(2026_y / 10 / 25, 0, 30), utc(2026_y / 10 / 26, 1, 30)},
      {"not from inside the overlap either", daily0230, utc(2026_y / 10 / 25, 1), utc(2026_y / 10 / 26, 1, 30)},
      {"cron every half hour across the gap", cron("*/30 * * * *", "Europe/Berlin"), utc(2026_y / 3 / 29, 0, 45),
       utc(2026_y / 3 / 29, 1)},
  };
  for (const Case& c : cases) expect_next(c);
  // A daily time that falls in the gap can wait for the next day. A once time has no other day, so
  // it is reported as an error rather than moved.
  EXPECT_EQ(next_run_at(at(schedule_kind::kOnce, "Europe/Berlin", "2026-03-29T02:30"), utc(2026_y / 1 / 1)).error(),
            kOnceInGap);
}

// Names are matched by exact spelling against the zone database, including its alias names. Other
// files that live in the zoneinfo directory are not zones, nor are paths that lead to a real one.
TEST(NextRunAt, ZoneNamesExactlyAsTheDatabaseLists) {
  const int64_t after = utc(2026_y / 1 / 9);
  for (const char* zone : {"Asia/Shanghai", "Asia/Calcutta", "Asia/Kolkata", "UTC", "Etc/UTC", "US/Eastern"}) {
    EXPECT_TRUE(next_run_at(at(schedule_kind::kDaily, zone, "09:00"), after)) << zone;
  }
  // An old name and its current one must give the same time, so a task saved under either runs
  // alike.
  EXPECT_EQ(*next_run_at(at(schedule_kind::kDaily, "Asia/Calcutta", "09:00"), after),
            *next_run_at(at(schedule_kind::kDaily, "Asia/Kolkata", "09:00"), after));
  for (const char* zone : {"asia/shanghai", "ASIA/SHANGHAI", "UTC+8", "", " UTC", "posix/Europe/Berlin", "right/UTC",
                           "../zoneinfo/UTC", "Europe/../UTC", "/usr/share/zoneinfo/UTC", "localtime",
                           "posixrules", "zone.tab", "tzdata.zi"}) {
    EXPECT_EQ(next_run_at(at(schedule_kind::kDaily, zone, "09:00"), after).error(), kBadZone) << zone;
    // The stand-alone check has to agree with next_run_at; otherwise a zone could pass the one and
    // be refused by the other.
    EXPECT_FALSE(is_known_zone(zone)) << zone;
  }
}

// One row for each way a schedule can be turned down, with the exact error. Some rows break two
// rules at once and so fix the order of the checks.
TEST(NextRunAt, EveryRefusal) {
  const int64_t after = utc(2026_y / 1 / 9);
  // The longest value accepted, and a valid one: 10 characters plus 123 times the 2 characters of
  // ",1" make 256. The repeated weekday 1 is harmless because duplicates in a field are merged.
  const std::string long256 = "0 9 * * +1" + [] {
    std::string s;
    for (int i = 0; i < 123; ++i) s += ",1";
    return s;
  }();
  // The limit cases below depend on this exact length, so a slip in the arithmetic stops the test
  // here.
  ASSERT_EQ(long256.size(), 256u);
  struct Refusal {
    Schedule schedule;
    int64_t after;
    const char* error;
  };
  // Length is judged before content. With one more "1" the last list item becomes 11, which is no
  // weekday, yet the error is the length; the same holds for 257 characters under the unknown kind
  // "hourly". A reference time outside the calendar is refused even when the schedule itself is
  // valid.
  const Refusal cases[] = {
      {at(schedule_kind::kDaily, "Mars/Olympus", "09:00"), after, kBadZone},
      {at(schedule_kind::kDaily, "UTC", "09:00"), std::numeric_limits<int64_t>::max(), kOutOfRange},
      {at(schedule_kind::kDaily, "UTC", "09:00"), std::numeric_limits<int64_t>::min(), kOutOfRange},
      {at(schedule_kind::kOnce, "UTC", "2030-01-01T09:00"), std::numeric_limits<int64_t>::max(), kOutOfRange},
      {at(schedule_kind::kCron, "UTC", long256 + "1"), after, kValueTooLong},
      {at(schedule_kind::kDaily, "UTC", std::string(257, 'x')), after, kValueTooLong},
      {at(schedule_kind::kOnce, "UTC", std::string(257, '1')), after, kValueTooLong},
      {at("hourly", "UTC", std::string(257, '1')), after, kValueTooLong},
      {at(schedule_kind::kOnce, "UTC", "2030-01-01 09:00"), after, kBadOnce},
      {at(schedule_kind::kOnce, "UTC", "2030-02-30T09:00"), after, kBadOnce},
      {at(schedule_kind::kOnce, "UTC", "2030-01-01T09:00:00"), after, kBadOnce},
      {at(schedule_kind::kOnce, "UTC", "2030-01-01T24:00"), after, kBadOnce},
      {at(schedule_kind::kOnce, "UTC", "-2030-01-01T09:00"), after, kBadOnce},
      {at(schedule_kind::kDaily, "UTC", "24:00"), after, kBadTime},
      {at(schedule_kind::kDaily, "UTC", "09:60"), after, kBadTime},
      {at(schedule_kind::kDaily, "UTC", "0930"), after, kBadTime},
      {at(schedule_kind::kDaily, "UTC", "09:30pm"), after, kBadTime},
      {at(schedule_kind::kDaily, "UTC", "009:30"), after, kBadTime},
      {at(schedule_kind::kWeekly, "UTC", "9h", 1u), after, kBadTime},
      {at(schedule_kind::kWeekly, "UTC", "09:00", 0u), after, kBadWeekday},
      {at(schedule_kind::kWeekly, "UTC", "09:00", 8u), after, kBadWeekday},
      {at(schedule_kind::kWeekly, "UTC", "09:00", std::nullopt), after, kBadWeekday},
      {at("Daily", "UTC", "09:00"), after, kUnknownKind},
      {cron("0 9 * *"), after, kNotFiveFields},
      {cron("0 9 * * * *"), after, kNotFiveFields},
      {cron(""), after, kNotFiveFields},
      {cron("0 9 * * MON"), after, kBadCronField},
      {cron("0 24 * * *"), after, kBadCronField},
      {cron("0 9 0 * *"), after, kBadCronField},
      {cron("0 9 * 13 *"), after, kBadCronField},
      {cron("0 9 * * 8"), after, kBadCronField},
      {cron("0 0 31 2 *"), after, kNoNextRun},
  };
  for (const Refusal& c : cases) {
    core::Result<std::optional<int64_t>> next = next_run_at(c.schedule, c.after);
    // The kind and value are printed because the rows have no names. An accepted row ends the
    // test, since there would be no error to compare.
    ASSERT_FALSE(next) << c.schedule.kind << " " << c.schedule.value;
    EXPECT_EQ(next.error(), c.error) << c.schedule.kind << " " << c.schedule.value;
  }
  // Surrounding white space does not count toward the limit.
  EXPECT_TRUE(next_run_at(cron("  " + long256 + "\n"), after));
}

// The calendar's ends are those of date::year, far inside what int64_t milliseconds can hold. A
// reference can therefore be a valid number and still have no date.
TEST(NextRunAt, TheEndsOfTheCalendarAnswerWithoutOverflow) {
  const int64_t lastDay = utc(date::year::max() / 12 / 31);
  const int64_t firstDay = utc(date::year::min() / 1 / 1);
  // At the very end the search runs out of calendar rather than past it.
  EXPECT_EQ(*next_run_at(at(schedule_kind::kDaily, "UTC", "09:00"), lastDay), lastDay + 9 * 3600000);
  // At 10:00 on the last day 09:00 has passed and no further day exists. The reference itself is a
  // valid date, so the answer is that no run follows, not a range error.
  EXPECT_EQ(next_run_at(at(schedule_kind::kDaily, "UTC", "09:00"), lastDay + 10 * 3600000).error(), kNoNextRun);
  // 20:00 UTC is 05:00 of the following day in Tokyo, at UTC+9. The local date is past the
  // calendar although the UTC date is not.
  EXPECT_EQ(next_run_at(at(schedule_kind::kDaily, "Asia/Tokyo", "09:00"), lastDay + 20 * 3600000).error(), kOutOfRange);
  EXPECT_EQ(*next_run_at(at(schedule_kind::kDaily, "UTC", "09:00"), firstDay), firstDay + 9 * 3600000);
  // The mirror case: midnight UTC on the first day is still the day before in New York.
  EXPECT_EQ(next_run_at(at(schedule_kind::kDaily, "America/New_York", "09:00"), firstDay).error(), kOutOfRange);
  EXPECT_EQ(next_run_at(at(schedule_kind::kOnce, "UTC", "2030-01-01T09:00"), firstDay - 1).error(), kOutOfRange);
  // No result is compared here; the calls have to finish without overflow. The value is a cron
  // expression, so the cron kind gets a well-formed schedule while once and daily get text that
  // does not suit them.
  for (int64_t after : {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::min() + 1, int64_t{-1},
                        std::numeric_limits<int64_t>::max() - 1}) {
    for (const char* kind : {schedule_kind::kOnce, schedule_kind::kDaily, schedule_kind::kCron}) {
      (void)next_run_at(at(kind, "Europe/Berlin", "* * * * *", 1u), after);  // the sanitizers watch
    }
  }
  // Times before the epoch must round down to the minute, not towards zero. From -1 the minute
  // below is -60000 and the next is 0; from -60001 it is -120000 and the next is -60000. Division
  // that truncates would give a minute too late in both.
  EXPECT_EQ(*next_run_at(cron("* * * * *"), -1), 0);
  EXPECT_EQ(*next_run_at(cron("* * * * *"), -60001), -60000);
}

// The result is sorted and free of duplicates, whatever the order of the list: "3,1,3,2-3" gives
// 1, 2, 3.
TEST(CronField, Values) {
  // Hides the namespace's own Case within this test.
  struct Case {
    const char* text;
    uint32_t min;
    uint32_t max;
    std::vector<uint32_t> values;
  };
  // A step counts from the start of its range, not from zero: "1-10/4" gives 1, 5, 9. A single
  // number with a step runs on to the maximum, so "5/20" gives 5, 25, 45. The largest step allowed
  // is the number of values in the range, 60 for 0 to 59, and it leaves just the first value.
  const Case cases[] = {
      {"*", 1, 12, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {"*/60", 0, 59, {0}},
      {"*/15", 0, 59, {0, 15, 30, 45}},
      {"5/20", 0, 59, {5, 25, 45}},
      {"1-10/4", 0, 59, {1, 5, 9}},
      {"3,1,3,2-3", 0, 59, {1, 2, 3}},
      {"+5", 0, 59, {5}},
      {"+1-+3", 0, 59, {1, 2, 3}},
      {"0,7", 0, 7, {0, 7}},
      {"59", 0, 59, {59}},
      {"7-7", 0, 7, {7}},
      {"*/8", 0, 7, {0}},
  };
  for (const Case& c : cases) {
    core::Result<std::vector<uint32_t>> values = parse_cron_field(c.text, c.min, c.max);
    ASSERT_TRUE(values) << c.text;
    EXPECT_EQ(*values, c.values) << c.text;
  }
}

TEST(CronField, Refusals) {
  // Space is refused here because splitting on white space comes before a field is parsed.
  // 4294967296 is 2^32: cut down to 32 bits it would become 0, a valid minute, so the number has
  // to be checked for overflow before its range.
  for (const char* text : {"", ",", "1,", ",1", "1,,2", "*/61", "*/0", "60", "5-1", "MON", "-5", "1-", "-", "+", "++5",
                           "+-5", "4294967296", "99999999999999999999", "1/2/3", "*-5", "**", "*/", "/5", "1.5",
                           " 1", "1 ", "L", "?", "1#2", "5W"}) {
    core::Result<std::vector<uint32_t>> values = parse_cron_field(text, 0, 59);
    ASSERT_FALSE(values) << '"' << text << '"';
    EXPECT_EQ(values.error(), kBadCronField) << text;
  }
  // The lower bound counts as well: 0 is a minute but not a day of the month.
  EXPECT_FALSE(parse_cron_field("0", 1, 31));
  // The step limit follows the range given. 0 to 7 has 8 values, so 8 is accepted in the test
  // above and 9 is not.
  EXPECT_FALSE(parse_cron_field("*/9", 0, 7));
}

}  // namespace
}  // namespace quelt_lib::scheduler
