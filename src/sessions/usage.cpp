/*
 * Adds up token counts and costs from transcript lines. scan_usage_lines walks the conversation
 * folders under the data roots and passes the lines to usage_line, which keeps model calls with a
 * readable time and some token use. The resulting vector goes to usage_stats, usage_range or
 * usage_trend, which add the lines to totals and write them as JSON. The scan's lower bound must
 * be no later than the start of the window asked for, or the totals come out too small. The lines
 * need no order.
 */
#include "sessions/usage.hpp"

#include <algorithm>
#include <map>
#include <system_error>

#include "agy/paths.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "agy/data.hpp"

namespace quelt_lib::sessions {

namespace fs = std::filesystem;
namespace text = core::text;
using core::json::ordered_json;
using core::json::number_member;
using core::json::string_member;
using core::json::unsigned_member;
using core::json::Value;

namespace {

constexpr uint64_t kDayMs = 86400000;

// Compares b with the room left above a, because a + b itself could already have wrapped.
uint64_t saturating_add(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

struct Totals {
  uint64_t input = 0, output = 0, cacheRead = 0, cacheCreation = 0;
  double cost = 0;

  void add(const UsageLine& l) {
    // Plain sums: real data never comes near the limit.
    input += l.inputTokens;
    output += l.outputTokens;
    cacheRead += l.cacheReadTokens;
    cacheCreation += l.cacheCreationTokens;
    cost += l.costUsd;
  }
};


// Writes into an object the caller may have begun, which lets rows() put model and label first.
// The hit rate is cache reads over input plus cache reads, without cache creation: input 300 and
// cache reads 700 give 0.7. With neither, it is 0 instead of 0/0.
void put_totals(ordered_json& j, const Totals& t) {
  j["inputTokens"] = t.input;
  j["outputTokens"] = t.output;
  j["cacheReadTokens"] = t.cacheRead;
  j["cacheCreationTokens"] = t.cacheCreation;
  j["costUsd"] = core::json::finite_or_null(t.cost);
  const uint64_t base = saturating_add(t.input, t.cacheRead);
  j["cacheHitRate"] = core::json::finite_or_null(base == 0 ? 0.0 : static_cast<double>(t.cacheRead) / static_cast<double>(base));
}

ordered_json totals_json(const Totals& t) {
  ordered_json j = ordered_json::object();
  put_totals(j, t);
  return j;
}

// A bucket with a breakdown by model group.
struct Bucket {
  Totals total;
  std::map<std::string, std::pair<std::string, Totals>> byModel;  // key → (label, totals)

  void add(const UsageLine& l) {
    total.add(l);
    ModelGroup g = usage_model_label(l.model);
    auto [it, fresh] = byModel.try_emplace(g.key, g.label, Totals{});
    it->second.second.add(l);
  }

  ordered_json rows() const {
    struct Row {
      const std::string* key;
      const std::string* label;
      const Totals* totals;
    };
    // Sorts pointers, not copies; they stay valid because the map does not change in here. Ranking
    // is by input plus output, largest first, so cache reads do not lift a model; ties go by
    // label.
    std::vector<Row> rows;
    for (const auto& [key, entry] : byModel) rows.push_back({&key, &entry.first, &entry.second});
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
      const uint64_t sa = saturating_add(a.totals->input, a.totals->output);
      const uint64_t sb = saturating_add(b.totals->input, b.totals->output);
      if (sa != sb) return sa > sb;
      return *a.label < *b.label;
    });
    ordered_json out = ordered_json::array();
    for (const Row& r : rows) {
      ordered_json j;
      j["model"] = *r.key;
      j["label"] = *r.label;
      put_totals(j, *r.totals);
      out.push_back(std::move(j));
    }
    return out;
  }
};

}  // namespace

ModelGroup usage_model_label(std::string_view model) {
  if (model.empty()) return {kUnknownModel, kUnknownModel};
  // The bare name matches in any letter case, the prefix as written: "WRENKO" and "wrenko/x" share
  // one group.
  if (text::ascii_iequals(model, "wrenko") || model.starts_with("wrenko/")) return {"wrenko", kGatewayModelLabel};
  return {std::string(model), std::string(model)};
}

std::optional<UsageLine> usage_line(std::string_view line) {
  if (line.size() < 10) return std::nullopt;
  // These text searches spare most of the cost of a line that cannot count, as parsing is dearer.
  // They just rule lines out: "MODEL" may stand under another key, so `source` is checked after
  // parsing.
  if (line.find("\"MODEL\"") == std::string_view::npos) return std::nullopt;
  if (line.find("\"input_tokens\"") == std::string_view::npos &&
      line.find("\"output_tokens\"") == std::string_view::npos) {
    return std::nullopt;
  }
  std::optional<Value> v = parse_transcript_line(line);
  if (!v) return std::nullopt;
  const std::string* source = string_member(*v, "source");
  if (source == nullptr || *source != "MODEL") return std::nullopt;
  const std::string* created = string_member(*v, "created_at");
  if (created == nullptr) return std::nullopt;
  std::optional<uint64_t> ts = parse_timestamp_ms(*created);
  if (!ts) return std::nullopt;
  UsageLine u;
  u.tsMs = *ts;
  u.inputTokens = unsigned_member(*v, "input_tokens").value_or(0);
  u.outputTokens = unsigned_member(*v, "output_tokens").value_or(0);
  u.cacheReadTokens = unsigned_member(*v, "cache_read_tokens").value_or(0);
  u.cacheCreationTokens = unsigned_member(*v, "cache_creation_tokens").value_or(0);
  if (std::optional<double> cost = number_member(*v, "cost_usd")) u.costUsd = *cost;
  // Cache creation and cost do not save a line: with input, output and cache reads at 0 it is
  // dropped, even at 500 cache creation tokens.
  if (u.inputTokens == 0 && u.outputTokens == 0 && u.cacheReadTokens == 0) return std::nullopt;
  if (const std::string* model = string_member(*v, "model")) u.model = std::string(text::trim(*model));
  return u;
}

std::vector<UsageLine> scan_usage_lines(bool mergeAppSessions, uint64_t lowerBoundMs) {
  std::vector<UsageLine> out;
  for (const AgyDataRoot& root : agy_data_dirs(mergeAppSessions)) {
    std::error_code ec;
    fs::directory_iterator it(core::agy_paths::brain_dir(root.path), ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path transcript = core::agy_paths::transcript_in_conversation(it->path());
      const std::optional<FileStat> st = stat_file(transcript);
      // A failed stat gives 0, which skips the file unless the bound is 0.
      const uint64_t mtime = st ? st->mtimeMs : 0;
      if (mtime < lowerBoundMs) continue;
      auto bytes = core::read_file(transcript);
      if (!bytes || !text::is_valid_utf8(*bytes)) continue;
      std::string_view rest = *bytes;
      while (!rest.empty()) {
        size_t lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
        std::optional<UsageLine> u = usage_line(line);
        // A file changed after the bound can still hold older lines, so the time is tested per
        // line too.
        if (u && u->tsMs >= lowerBoundMs) out.push_back(std::move(*u));
      }
    }
  }
  return out;
}

ordered_json usage_stats(const std::vector<UsageLine>& lines, uint64_t dayStartMs, uint64_t weekStartMs,
                         uint64_t monthStartMs) {
  Bucket day, week, month;
  for (const UsageLine& l : lines) {
    // Three separate tests, since the windows need not nest: early in a month the week may have
    // begun in the month before.
    if (l.tsMs >= dayStartMs) day.add(l);
    if (l.tsMs >= weekStartMs) week.add(l);
    if (l.tsMs >= monthStartMs) month.add(l);
  }
  ordered_json j;
  j["day"] = totals_json(day.total);
  j["week"] = totals_json(week.total);
  j["month"] = totals_json(month.total);
  j["dayByModel"] = day.rows();
  j["weekByModel"] = week.rows();
  j["monthByModel"] = month.rows();
  return j;
}

ordered_json usage_range(const std::vector<UsageLine>& lines, uint64_t startMs, uint64_t endMs) {
  Bucket bucket;
  for (const UsageLine& l : lines) {
    if (l.tsMs >= startMs && (endMs == 0 || l.tsMs <= endMs)) bucket.add(l);
  }
  ordered_json j;
  j["total"] = totals_json(bucket.total);
  j["byModel"] = bucket.rows();
  return j;
}

uint64_t usage_trend_start(uint64_t todayStartMs, uint32_t days) {
  const uint64_t n = std::clamp<uint32_t>(days, 1, kMaxTrendDays);
  // Today is one of the days, so 7 days reach back 6 × 86400000 = 518400000 ms. A count of 0 was
  // raised to 1, which keeps n - 1 from wrapping.
  const uint64_t back = (n - 1) * kDayMs;
  return todayStartMs < back ? 0 : todayStartMs - back;
}

ordered_json usage_trend(const std::vector<UsageLine>& lines, uint64_t todayStartMs, uint32_t days) {
  const uint64_t n = std::clamp<uint32_t>(days, 1, kMaxTrendDays);
  const uint64_t start = usage_trend_start(todayStartMs, days);
  std::vector<Totals> buckets(n);
  for (const UsageLine& l : lines) {
    if (l.tsMs < start) continue;
    buckets[std::min<uint64_t>(n - 1, (l.tsMs - start) / kDayMs)].add(l);
  }
  return core::json::array_of(buckets, totals_json);
}

}  // namespace quelt_lib::sessions
