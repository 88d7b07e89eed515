/*
 * Checks how token usage is taken from transcript lines and summed up. usage_line turns one line
 * into a UsageLine or rejects it, scan_usage_lines does this for transcripts on disk, and the
 * stats, range and trend functions group such records by period, model and day. Most tests build
 * the records directly, so the sums are checked apart from parsing. Times are milliseconds since
 * the epoch in UTC.
 */
#include "sessions/usage.hpp"

#include <gtest/gtest.h>

#include "agy/agy_fixture.hpp"

namespace quelt_lib::sessions {
namespace {

using quelt_test::AgyHome;
using quelt_test::agy_json;

constexpr uint64_t kDay = 86400000;
constexpr uint64_t kMay1 = 1714521600000;  // 2024-05-01T00:00:00Z

// Writes UTC with three digits of milliseconds, so a time one millisecond before a boundary stays
// before it when parsed: kMay1 - 1 becomes 2024-04-30T23:59:59.999Z.
std::string stamp(uint64_t ms) {
  const time_t s = static_cast<time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char out[40];
  std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return out;
}

// The given fields are applied last, so a case can replace the source or the time as well as add
// counts.
std::string model_call(uint64_t ms, const agy_json& fields) {
  agy_json j{{"source", "MODEL"}, {"type", "PLANNER_RESPONSE"}, {"created_at", stamp(ms)}};
  for (auto& [k, v] : fields.items()) j[k] = v;
  return j.dump();
}

UsageLine usage(uint64_t ts, uint64_t in, uint64_t out, std::string model = "m", uint64_t cacheRead = 0,
                double cost = 0) {
  UsageLine l;
  l.tsMs = ts;
  l.inputTokens = in;
  l.outputTokens = out;
  l.cacheReadTokens = cacheRead;
  l.costUsd = cost;
  l.model = std::move(model);
  return l;
}

TEST(UsageLine, WhichLinesCountAndHow) {
  struct Case {
    std::string line;
    bool counts;
    uint64_t in, out, cacheRead;
    const char* model;
  };
  const agy_json base{{"input_tokens", 100}, {"output_tokens", 50}, {"cache_read_tokens", 400}, {"cost_usd", 0.01},
                      {"model", " gemini pro "}};
  // A line counts when its source is MODEL, its time can be parsed and it has input or output
  // tokens; cache tokens or a cost alone are not enough. Counts that are quoted, fractional or
  // negative become zero, but the line survives on its output. The word MODEL inside the content
  // does not make a user line count, and blanks or a carriage return around the JSON do no harm.
  const Case cases[] = {
      {model_call(kMay1, base), true, 100, 50, 400, "gemini pro"},
      {model_call(kMay1, {{"input_tokens", "100"}, {"output_tokens", 50}}), true, 0, 50, 0, ""},
      {model_call(kMay1, {{"input_tokens", 100.5}, {"output_tokens", 50}}), true, 0, 50, 0, ""},
      {model_call(kMay1, {{"input_tokens", -4}, {"output_tokens", 2}}), true, 0, 2, 0, ""},
      {model_call(kMay1, {{"cache_creation_tokens", 9}, {"cost_usd", 1.0}, {"output_tokens", 0}}), false, 0, 0, 0, ""},
      {model_call(kMay1, {{"input_tokens", 5}, {"source", "TOOL"}}), false, 0, 0, 0, ""},
      {model_call(kMay1, {{"input_tokens", 5}, {"created_at", "yesterday"}}), false, 0, 0, 0, ""},
      {R"({"source":"USER_EXPLICIT","content":"MODEL","input_tokens":5})", false, 0, 0, 0, ""},
      {R"({"source":"MODEL","created_at":"2024-05-01T00:00:00Z","cache_read_tokens":5})", false, 0, 0, 0, ""},
      {"  " + model_call(kMay1, {{"input_tokens", 5}}) + " \r", true, 5, 0, 0, ""},
  };
  for (const Case& c : cases) {
    std::optional<UsageLine> u = usage_line(c.line);
    ASSERT_EQ(u.has_value(), c.counts) << c.line;
    if (!u) continue;
    EXPECT_EQ(u->tsMs, kMay1);
    EXPECT_EQ(u->inputTokens, c.in) << c.line;
    EXPECT_EQ(u->outputTokens, c.out) << c.line;
    EXPECT_EQ(u->cacheReadTokens, c.cacheRead) << c.line;
    EXPECT_EQ(u->model, c.model) << c.line;
  }
}

// The bare gateway name is recognised in upper or lower case, but the prefix before a slash just
// in lower case. A longer name that merely starts with the same letters stays a model of its own.
// An empty name gets a placeholder as both key and label.
TEST(UsageModelLabel, Groups) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"", "（未知模型）", "（未知模型）"},
      {"Wrenko", "wrenko", "自定义网关（Wrenko）"},
      {"WRENKO", "wrenko", "自定义网关（Wrenko）"},
      {"wrenko/gpt-5", "wrenko", "自定义网关（Wrenko）"},
      {"Wrenko/gpt-5", "Wrenko/gpt-5", "Wrenko/gpt-5"},
      {"wrenkox", "wrenkox", "wrenkox"},
      {"gemini-3-pro", "gemini-3-pro", "gemini-3-pro"},
  };
  for (const auto& [name, key, label] : cases) {
    ModelGroup g = usage_model_label(name);
    EXPECT_EQ(g.key, key) << name;
    EXPECT_EQ(g.label, label) << name;
  }
}

TEST(UsageStats, BucketsAndBreakdown) {
  // The starts are May 1, May 11 and May 14. The periods overlap: a line from the day also counts
  // in the week and the month.
  const uint64_t month = kMay1, week = kMay1 + 10 * kDay, day = kMay1 + 13 * kDay;
  const std::vector<UsageLine> lines = {
      usage(day + 5, 100, 50, "m", 400, 0.01),
      usage(week + 1, 10, 0, "wrenko/a"),
      usage(month, 1, 0, "Wrenko"),
      usage(month - 1, 1000, 0, "old"),
  };
  const agy_json j = usage_stats(lines, day, week, month);
  // The hit rate is cache reads over cache reads plus input: 400 / (400 + 100) = 0.8.
  EXPECT_EQ(j["day"].dump(),
            R"({"inputTokens":100,"outputTokens":50,"cacheReadTokens":400,"cacheCreationTokens":0,"costUsd":0.01,)"
            R"("cacheHitRate":0.8})");
  // 100 + 10 for the week and 1 more for the month, whose start is inclusive. The line one
  // millisecond earlier, with 1000 tokens, is in no period.
  EXPECT_EQ(j["week"]["inputTokens"], 110);
  EXPECT_EQ(j["month"]["inputTokens"], 111);
  ASSERT_EQ(j["monthByModel"].size(), 2u);
  EXPECT_EQ(j["monthByModel"][0]["model"], "m");
  EXPECT_EQ(j["monthByModel"][1]["model"], "wrenko");
  EXPECT_EQ(j["monthByModel"][1]["label"], "自定义网关（Wrenko）");
  // The prefixed name and the bare one fall into the same group, so their 10 and 1 are added.
  EXPECT_EQ(j["monthByModel"][1]["inputTokens"], 11);
  EXPECT_EQ(j["weekByModel"].size(), 2u);
  EXPECT_EQ(j["dayByModel"].size(), 1u);
  // Iterating the object gives its keys in output order, which this comparison pins.
  EXPECT_EQ(std::vector<std::string>({"day", "week", "month", "dayByModel", "weekByModel", "monthByModel"}),
            [&] {
              std::vector<std::string> keys;
              for (auto& [k, v] : j.items()) keys.push_back(k);
              return keys;
            }());
}

// Rows are ordered by input plus output, largest first: 31, 10 and 10. The tie is settled by
// label, so alpha precedes zeta although it was given later.
TEST(UsageStats, EqualSumsSortByLabel) {
  const std::vector<UsageLine> lines = {usage(1, 5, 5, "zeta"), usage(1, 10, 0, "alpha"), usage(1, 1, 30, "big")};
  const agy_json rows = usage_range(lines, 0, 0)["byModel"];
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["model"], "big");
  EXPECT_EQ(rows[1]["model"], "alpha");
  EXPECT_EQ(rows[2]["model"], "zeta");
  EXPECT_EQ(rows[0]["cacheHitRate"], 0.0);
}

TEST(UsageRange, InclusiveEndsAndOpenEnd) {
  const std::vector<UsageLine> lines = {usage(100, 1, 0), usage(200, 2, 0), usage(300, 4, 0), usage(99, 8, 0)};
  // Both ends are included: 1 + 2, without the line at 99.
  EXPECT_EQ(usage_range(lines, 100, 200)["total"]["inputTokens"], 3);
  // An end of 0 means no upper limit, so the sum is 1 + 2 + 4.
  EXPECT_EQ(usage_range(lines, 100, 0)["total"]["inputTokens"], 7);
  // With no input and no cache reads the rate is 0.0, not the result of dividing by zero.
  EXPECT_EQ(usage_range({}, 0, 0).dump(),
            R"({"total":{"inputTokens":0,"outputTokens":0,"cacheReadTokens":0,"cacheCreationTokens":0,"costUsd":0.0,)"
            R"("cacheHitRate":0.0},"byModel":[]})");
}

TEST(UsageTrend, WindowAndBuckets) {
  const uint64_t today = kMay1 + 30 * kDay;
  // The number of days is held between 1 and 366.
  EXPECT_EQ(usage_trend({}, today, 0).size(), 1u);
  EXPECT_EQ(usage_trend({}, today, 400).size(), 366u);
  // Six days before the second day of the epoch would fall below zero and wrap in unsigned
  // arithmetic, so the start stops at 0.
  EXPECT_EQ(usage_trend_start(86400000, 7), 0u);
  // Today is one of the seven days, so the window starts six days back.
  EXPECT_EQ(usage_trend_start(today, 7), today - 6 * kDay);

  const std::vector<UsageLine> lines = {
      usage(today + 2 * kDay, 1, 0),      // the future: the last bucket
      usage(today, 2, 0),                  // today
      usage(today - 1, 4, 0),              // yesterday's last millisecond
      usage(today - 6 * kDay, 8, 0),       // the first day
      usage(today - 6 * kDay - 1, 16, 0),  // before the window
  };
  const agy_json trend = usage_trend(lines, today, 7);
  ASSERT_EQ(trend.size(), 7u);
  // Today's 2 plus the 1 dated in the future. The 16 from before the window appears in no bucket.
  EXPECT_EQ(trend[6]["inputTokens"], 3);
  EXPECT_EQ(trend[5]["inputTokens"], 4);
  EXPECT_EQ(trend[0]["inputTokens"], 8);
  EXPECT_FALSE(trend[0].contains("byModel"));
}

TEST(UsageScan, ReadsTranscriptsOfTheRootsWithinTheWindow) {
  AgyHome agy;
  // One line is exactly at the window's start and counts; the other is a millisecond too early, so
  // lines are filtered by their own time even in a file that is read.
  const auto cli = agy.write_transcript(agy.cli(), "a",
                                        model_call(kMay1, {{"input_tokens", 1}}) + "\n" +
                                            model_call(kMay1 - 1, {{"input_tokens", 2}}) + "\nshort\n");
  const auto old = agy.write_transcript(agy.cli(), "old", model_call(kMay1 + kDay, {{"input_tokens", 4}}) + "\n");
  const auto app = agy.write_transcript(agy.app(), "b", model_call(kMay1, {{"input_tokens", 8}}) + "\n");
  AgyHome::set_mtime_ms(cli, kMay1 + 5);
  AgyHome::set_mtime_ms(app, kMay1 + 5);
  // Last changed before the window: not read, whatever its lines say.
  AgyHome::set_mtime_ms(old, kMay1 - 1);

  const auto total = [](const std::vector<UsageLine>& lines) {
    uint64_t sum = 0;
    for (const auto& l : lines) sum += l.inputTokens;
    return sum;
  };
  EXPECT_EQ(total(scan_usage_lines(false, kMay1)), 1u);
  EXPECT_EQ(total(scan_usage_lines(true, kMay1)), 9u);
  // From 0 on, the old file is read too, which gives 1 + 2 + 4. The app root's 8 is included only
  // when the flag is set.
  EXPECT_EQ(total(scan_usage_lines(false, 0)), 7u);
}

}  // namespace
}  // namespace quelt_lib::sessions
