// Token and cost usage of the agy CLI, added up from the model-call records of every transcript
// on each request (no store, no cache, no price table: the costs are the CLI's own).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace quelt_lib::sessions {

inline constexpr const char* kUnknownModel = "（未知模型）";
inline constexpr const char* kGatewayModelLabel = "自定义网关（Wrenko）";
inline constexpr uint32_t kMaxTrendDays = 366;

// One counted model call.
struct UsageLine {
  uint64_t tsMs = 0;
  uint64_t inputTokens = 0;
  uint64_t outputTokens = 0;
  uint64_t cacheReadTokens = 0;
  uint64_t cacheCreationTokens = 0;
  double costUsd = 0;
  std::string model;  // the line's model name, trimmed
};

struct ModelGroup {
  std::string key;
  std::string label;
};
// Every model reached through the local gateway forms one group; an empty name is unknown.
ModelGroup usage_model_label(std::string_view model);

// The model-call lines at or after `lowerBoundMs` of every transcript under the agy data roots;
// files last changed before the bound are not opened.
std::vector<UsageLine> scan_usage_lines(bool mergeAppSessions, uint64_t lowerBoundMs);

// The model-call record of one transcript line, if it is one.
std::optional<UsageLine> usage_line(std::string_view line);

// {day, week, month, dayByModel, weekByModel, monthByModel}
core::json::ordered_json usage_stats(const std::vector<UsageLine>& lines, uint64_t dayStartMs,
                                     uint64_t weekStartMs, uint64_t monthStartMs);
// {total, byModel}; endMs 0 means no upper bound; both ends inclusive.
core::json::ordered_json usage_range(const std::vector<UsageLine>& lines, uint64_t startMs, uint64_t endMs);
// One totals object per day, oldest first, the day starting at todayStartMs last.
core::json::ordered_json usage_trend(const std::vector<UsageLine>& lines, uint64_t todayStartMs, uint32_t days);

// The lower bound of usage_trend's window.
uint64_t usage_trend_start(uint64_t todayStartMs, uint32_t days);

}  // namespace quelt_lib::sessions
