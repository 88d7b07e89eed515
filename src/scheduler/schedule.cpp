/*
 * Turns a schedule into the next instant it fires. next_run_at finds the zone, converts the
 * reference instant to local time and then either resolves a single date or rewrites daily and
 * weekly times as cron expressions, so parse_cron and search_cron serve all repeating kinds. The
 * search walks local days, hours and minutes in ascending order, and resolve_local maps each
 * candidate back to an instant. Local times are plain seconds without an offset until that step.
 * The shared state is the zone table, built once on first use.
 */
#include "scheduler/schedule.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <utility>

#include <date/date.h>
#include <date/tz.h>

#include "core/fs.hpp"
#include "core/lines.hpp"
#include "core/text.hpp"

namespace quelt_lib::scheduler {

namespace {

using std::chrono::seconds;

// Holds for local days as well, because local time is counted here without its offset; clock
// changes enter only in resolve_local.
constexpr int64_t kSecondsPerDay = 86400;

// The calendar the date library covers, as days since 1970-01-01.
constexpr int64_t kFirstDay = date::sys_days{date::year::min() / date::January / 1}.time_since_epoch().count();
constexpr int64_t kLastDay = date::sys_days{date::year::max() / date::December / 31}.time_since_epoch().count();

// Rounds towards minus infinity where C++ division truncates towards zero. Before 1970 this
// matters: -1 ms gives second -1, not 0, and second -1 gives day -1.
constexpr int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Keeps the listed name beside the zone, because a link's name differs from that of the zone it
// resolves to.
struct ZoneName {
  std::string name;
  const date::time_zone* zone;
};

// The names the database lists: the zone ("Z") and link ("L") lines of its compiled source. The
// zoneinfo folder also holds "posix/", "right/" and "localtime", which are files, not names.
std::vector<std::string> listed_zone_names() {
  std::vector<std::string> names;
  core::Result<std::string> text = core::read_file("/usr/share/zoneinfo/tzdata.zi");
  // An empty list is the signal on which zone_table falls back to the library's own names.
  if (!text) return names;
  for (std::string_view line : core::text::split_lines(*text)) {
    const std::string collapsed = core::text::collapse_white_space(line);
    std::string_view rest = collapsed;
    const bool zone = rest.starts_with("Z ");
    if (!zone && !rest.starts_with("L ")) continue;
    rest.remove_prefix(2);
    if (!zone) {  // "L <target> <name>"
      const size_t space = rest.find(' ');
      if (space == std::string_view::npos) continue;
      rest.remove_prefix(space + 1);
    }
    // The name ends at the next space or at the line's end: "Z Asia/Tokyo 9:18:59 - LMT" gives
    // "Asia/Tokyo", and a link line "L a b" gives "b".
    names.emplace_back(rest.substr(0, rest.find(' ')));
  }
  return names;
}

const std::vector<ZoneName>& zone_table() {
  // A function-local static: the first caller builds it, concurrent callers wait for it, and it is
  // not changed afterwards, so threads can read it without a lock.
  static const std::vector<ZoneName> table = [] {
    std::vector<ZoneName> out;
    try {
      std::vector<std::string> names = listed_zone_names();
      if (names.empty()) {  // no compiled source: the names the library found itself
        for (const date::time_zone& zone : date::get_tzdb().zones) names.push_back(zone.name());
      }
      for (std::string& name : names) {
        try {
          const date::time_zone* zone = date::locate_zone(name);
          // The lookup on the line above has to come first, since the name is moved away here.
          out.push_back({std::move(name), zone});
        } catch (const std::exception&) {
          // Listed but not installed: not a zone here.
        }
      }
    } catch (const std::exception&) {
      out.clear();  // no database at all: every name is refused
    }
    // find_zone does a binary search, which needs this order by name.
    std::sort(out.begin(), out.end(), [](const ZoneName& a, const ZoneName& b) { return a.name < b.name; });
    return out;
  }();
  return table;
}

const date::time_zone* find_zone(std::string_view name) {
  const std::vector<ZoneName>& table = zone_table();
  auto it = std::lower_bound(table.begin(), table.end(), name,
                             [](const ZoneName& z, std::string_view n) { return z.name < n; });
  // lower_bound gives the first name not less than the one asked for, so without the equality test
  // an unknown name would get its neighbour's zone.
  return it != table.end() && it->name == name ? it->zone : nullptr;
}

// The instant of a local wall-clock time (seconds since the epoch of local time): none inside a
// gap, the earlier of two in an overlap.
std::optional<int64_t> resolve_local(const date::time_zone& zone, int64_t local) {
  const date::local_info info = zone.get_info(date::local_seconds{seconds{local}});
  switch (info.result) {
    case date::local_info::unique: return local - info.first.offset.count();
    case date::local_info::nonexistent: return std::nullopt;
    // Of two offsets the larger gives the earlier instant. With -14400 and -18000, local 01:30
    // becomes 05:30 UTC under the first and 06:30 under the second; the first is taken.
    default: return local - std::max(info.first.offset.count(), info.second.offset.count());
  }
}

// Reads `minDigits` to `maxDigits` decimal digits at `pos`.
bool read_digits(std::string_view text, size_t& pos, size_t minDigits, size_t maxDigits, unsigned& out) {
  size_t n = 0;
  out = 0;
  while (pos < text.size() && n < maxDigits && text[pos] >= '0' && text[pos] <= '9') {
    out = out * 10 + static_cast<unsigned>(text[pos] - '0');
    ++pos;
    ++n;
  }
  return n >= minDigits;
}

bool read_literal(std::string_view text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

// "%H:%M": as the usual date parsers read it, one or two digits each, so "9:30" is 09:30.
bool parse_hour_minute(std::string_view text, size_t& pos, unsigned& hour, unsigned& minute) {
  return read_digits(text, pos, 1, 2, hour) && read_literal(text, pos, ':') && read_digits(text, pos, 1, 2, minute) &&
         hour <= 23 && minute <= 59;
}

// A wall-clock reading with no zone attached; it names an instant only after resolve_local.
struct LocalTime {
  int64_t day = 0;  // days since 1970-01-01
  unsigned hour = 0;
  unsigned minute = 0;
};

std::optional<std::pair<unsigned, unsigned>> parse_time(std::string_view text) {
  size_t pos = 0;
  unsigned hour = 0;
  unsigned minute = 0;
  // The whole text must be used up, so "09:30x" is refused.
  if (!parse_hour_minute(text, pos, hour, minute) || pos != text.size()) return std::nullopt;
  return std::pair{hour, minute};
}

// "%Y-%m-%dT%H:%M", a date that exists.
std::optional<LocalTime> parse_once(std::string_view text) {
  size_t pos = 0;
  unsigned y = 0;
  unsigned m = 0;
  unsigned d = 0;
  LocalTime t;
  if (!read_digits(text, pos, 1, 4, y) || !read_literal(text, pos, '-') || !read_digits(text, pos, 1, 2, m) ||
      !read_literal(text, pos, '-') || !read_digits(text, pos, 1, 2, d) || !read_literal(text, pos, 'T') ||
      !parse_hour_minute(text, pos, t.hour, t.minute) || pos != text.size()) {
    return std::nullopt;
  }
  const date::year_month_day ymd{date::year{static_cast<int>(y)}, date::month{m}, date::day{d}};
  // The digits alone would let 2025-02-30 through; the calendar check refuses it.
  if (!ymd.ok()) return std::nullopt;
  t.day = date::sys_days{ymd}.time_since_epoch().count();
  return t;
}

// One unsigned decimal number, a single "+" allowed in front, within 32 bits.
std::optional<uint32_t> cron_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so v is at most 32 bits wide before the next multiplication and
    // the 64-bit value cannot wrap, however long the text is.
    if (v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

// Values must be below 64, or the shift is undefined. The callers pass at most 31.
uint64_t bit_mask(const std::vector<uint32_t>& values) {
  uint64_t mask = 0;
  for (uint32_t v : values) mask |= uint64_t{1} << v;
  return mask;
}

bool has(uint64_t mask, unsigned v) { return (mask >> v) & 1U; }

// Minutes and hours are sorted lists because the search steps through them in order; the day and
// month fields are masks because each day is only tested against them.
struct Cron {
  std::vector<uint32_t> minutes;
  std::vector<uint32_t> hours;
  uint64_t daysOfMonth = 0;
  uint64_t months = 0;
  uint64_t weekdays = 0;   // 0 and 7 both Sunday
  bool bothDays = false;   // a day must match both day fields
};

core::Result<Cron> parse_cron(std::string_view expression) {
  // The fields are views into this string, so it has to live until the last field is parsed.
  const std::string collapsed = core::text::collapse_white_space(expression);
  std::array<std::string_view, 5> fields;
  size_t count = 0;
  std::string_view rest = collapsed;
  while (!rest.empty()) {
    const size_t space = rest.find(' ');
    // Tested before the store, so a sixth field is refused instead of being written past the
    // array.
    if (count == fields.size()) return core::fail(kNotFiveFields);
    fields[count++] = rest.substr(0, space);
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  }
  if (count != fields.size()) return core::fail(kNotFiveFields);
  Cron cron;
  cron.minutes = QUELT_TRY(parse_cron_field(fields[0], 0, 59));
  cron.hours = QUELT_TRY(parse_cron_field(fields[1], 0, 23));
  cron.daysOfMonth = bit_mask(QUELT_TRY(parse_cron_field(fields[2], 1, 31)));
  cron.months = bit_mask(QUELT_TRY(parse_cron_field(fields[3], 1, 12)));
  cron.weekdays = bit_mask(QUELT_TRY(parse_cron_field(fields[4], 0, 7)));
  cron.bothDays = fields[2].starts_with('*') || fields[4].starts_with('*');
  return cron;
}

bool day_qualifies(const Cron& cron, int64_t day) {
  const date::sys_days date{date::days{static_cast<int>(day)}};
  const date::year_month_day ymd{date};
  if (!has(cron.months, static_cast<unsigned>(ymd.month()))) return false;
  const unsigned weekday = date::weekday{date}.c_encoding();  // 0 Sunday
  const bool dom = has(cron.daysOfMonth, static_cast<unsigned>(ymd.day()));
  const bool dow = has(cron.weekdays, weekday) || (weekday == 0 && has(cron.weekdays, 7));
  // "0 9 13 * 5" fires on each 13th and on each Friday, since neither day field starts with a
  // star. "0 9 * * 5" needs both fields to match, which leaves just the Fridays.
  return cron.bothDays ? dom && dow : dom || dow;
}

std::optional<int64_t> search_cron(const Cron& cron, const date::time_zone& zone, int64_t after, int64_t refLocal) {
  const int64_t refDay = floor_div(refLocal, kSecondsPerDay);
  // The window is wide enough for 29 February to return across a century year without a leap day:
  // from 2096-02-29 to 2104-02-29 is 2921 days. The minimum keeps the day within the library's
  // calendar.
  const int64_t lastDay = std::min(refDay + kHorizonDays - 1, kLastDay);
  for (int64_t day = refDay; day <= lastDay; ++day) {
    if (!day_qualifies(cron, day)) continue;
    for (uint32_t hour : cron.hours) {
      for (uint32_t minute : cron.minutes) {
        const int64_t local = day * kSecondsPerDay + hour * 3600 + minute * 60;
        // On the reference day this drops times already reached; on later days it lets all
        // through.
        if (local <= refLocal) continue;
        const std::optional<int64_t> instant = resolve_local(zone, local);
        // A time inside a gap has no instant and is passed over, so a daily 02:30 skips the day on
        // which the clocks jump it. The comparison with after is still needed in an overlap:
        // during the second 01:30, local 01:45 is later on the clock but resolves to its first
        // pass, which is over.
        if (instant && *instant * 1000 > after) return *instant * 1000;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

bool is_known_zone(std::string_view name) { return find_zone(name) != nullptr; }

core::Result<std::vector<uint32_t>> parse_cron_field(std::string_view text, uint32_t min, uint32_t max) {
  std::vector<uint32_t> values;
  // Held in 64 bits so that neither top + 1 nor the stepping loop below can wrap, even for the
  // largest max.
  const uint64_t top = max;
  std::string_view rest = text;
  for (;;) {
    const size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    uint64_t step = 1;
    const bool stepped = item.find('/') != std::string_view::npos;
    if (stepped) {
      const size_t slash = item.find('/');
      const std::optional<uint32_t> s = cron_number(item.substr(slash + 1));
      if (!s || *s == 0 || *s > top + 1) return core::fail(kBadCronField);
      step = *s;
      item = item.substr(0, slash);
    }
    uint64_t start = 0;
    uint64_t end = 0;
    if (item == "*") {
      start = min;
      end = max;
    } else if (const size_t dash = item.find('-'); dash != std::string_view::npos) {
      const std::optional<uint32_t> a = cron_number(item.substr(0, dash));
      const std::optional<uint32_t> b = cron_number(item.substr(dash + 1));
      if (!a || !b) return core::fail(kBadCronField);
      start = *a;
      end = *b;
    } else {
      const std::optional<uint32_t> a = cron_number(item);
      if (!a) return core::fail(kBadCronField);
      start = *a;
      // With a range of 0 to 59, "5/15" selects 5, 20, 35 and 50, while a plain "5" selects
      // itself.
      end = stepped ? top : *a;  // "5/15" runs from 5 to the top
    }
    // Refuses values outside the field and reversed ranges such as "5-1".
    if (start < min || end > top || end < start) return core::fail(kBadCronField);
    for (uint64_t v = start; v <= end; v += step) values.push_back(static_cast<uint32_t>(v));
    if (comma == std::string_view::npos) break;
    // After a trailing comma the rest is empty; the next round then finds no number in it and
    // refuses the field.
    rest.remove_prefix(comma + 1);
  }
  std::sort(values.begin(), values.end());
  // Items may overlap: "1-5/2,3" collects 1, 3, 5, 3 and ends as 1, 3, 5. unique removes only
  // neighbours, hence the sort before it.
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

core::Result<std::optional<int64_t>> next_run_at(const Schedule& schedule, int64_t after) {
  const date::time_zone* zone = find_zone(schedule.timezone);
  if (zone == nullptr) return core::fail(kBadZone);

  const int64_t afterSeconds = floor_div(after, 1000);
  const int64_t afterDay = floor_div(afterSeconds, kSecondsPerDay);
  // Checked before the zone is asked for its offset, which needs an instant inside the calendar.
  if (afterDay < kFirstDay || afterDay > kLastDay) return core::fail(kOutOfRange);
  const int64_t refLocal = afterSeconds + zone->get_info(date::sys_seconds{seconds{afterSeconds}}).offset.count();
  const int64_t refDay = floor_div(refLocal, kSecondsPerDay);
  // The offset can carry an instant near either end of the calendar over its edge, so the local
  // day is checked as well.
  if (refDay < kFirstDay || refDay > kLastDay) return core::fail(kOutOfRange);

  const std::string_view value = core::text::trim(schedule.value);
  if (value.size() > kMaxValueBytes) return core::fail(kValueTooLong);

  std::string expression;
  if (schedule.kind == schedule_kind::kOnce) {
    const std::optional<LocalTime> once = parse_once(value);
    if (!once) return core::fail(kBadOnce);
    const std::optional<int64_t> instant =
        resolve_local(*zone, once->day * kSecondsPerDay + once->hour * 3600 + once->minute * 60);
    if (!instant) return core::fail(kOnceInGap);
    // A time equal to after has already had its turn, so it gives none, which is an answer and not
    // an error.
    if (*instant * 1000 > after) return std::optional<int64_t>(*instant * 1000);
    return std::optional<int64_t>();
  } else if (schedule.kind == schedule_kind::kDaily || schedule.kind == schedule_kind::kWeekly) {
    const std::optional<std::pair<unsigned, unsigned>> time = parse_time(value);
    if (!time) return core::fail(kBadTime);
    std::string dayOfWeek = "*";
    if (schedule.kind == schedule_kind::kWeekly) {
      // 1 is Monday and 7 is Sunday; day_qualifies accepts 7 as well as 0 for Sunday.
      if (!schedule.weekday || *schedule.weekday < 1 || *schedule.weekday > 7) return core::fail(kBadWeekday);
      dayOfWeek = std::to_string(*schedule.weekday);
    }
    // Cron puts the minute first: "9:30" daily becomes "30 9 * * *", and weekly on weekday 3 "30 9
    // * * 3". The star for the day of the month makes both day fields count, so the weekly form
    // does not fire daily.
    expression = std::to_string(time->second) + " " + std::to_string(time->first) + " * * " + dayOfWeek;
  } else if (schedule.kind == schedule_kind::kCron) {
    expression = value;
  } else {
    return core::fail(kUnknownKind);
  }

  const Cron cron = QUELT_TRY(parse_cron(expression));
  const std::optional<int64_t> next = search_cron(cron, *zone, after, refLocal);
  // An expression can be well formed and still match no date, such as "0 0 30 2 *" for 30
  // February.
  if (!next) return core::fail(kNoNextRun);
  return next;
}

}  // namespace quelt_lib::scheduler
