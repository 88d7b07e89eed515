// L2: a candidate text of one asset scored against regression cases beside the asset's current
// text, by the sidecar when it is there and works, else by the built-in keyword evaluator, then a
// promotion verdict. Nothing is written; promoting is evolution_l2_promote.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "evolution/sidecar/sidecar.hpp"
#include "state/app_state.hpp"

namespace quelt_lib::evolution {

inline constexpr const char* kBudgetOutOfRange = "预算上限 max_metric_calls 必须在 1 至 60 之间。";
inline constexpr const char* kRegressionBlocked = "存在既有回归用例由通过变为失败，已触发防回退拦截。";
inline constexpr const char* kJobWriteFailed = "无法写入 job.json：";
inline constexpr int64_t kPromotionThresholdTenths = 50;

struct L2JobRequest {
  std::string targetAsset;
  std::string candidateContent;
  uint32_t maxMetricCalls = 20;
  uint64_t timeoutSecs = 30;
  std::vector<sidecar::EvalCase> cases;
};
// Strict: the two texts required, other keys skipped, a key twice refused; an array of the values
// in key order is read too (throws ReadError).
L2JobRequest read_l2_job_request(const core::json::Value& v);

std::vector<sidecar::EvalCase> builtin_eval_cases();

// A case title or keyword that looks like a key, a token or a user's path must not leave the
// process for the sidecar.
bool scan_secret_markers(std::string_view text);

struct ContentScore {
  int64_t tenths = 0;  // percent × 10
  std::vector<bool> passed;
};
ContentScore score_content(std::string_view text, const std::vector<sidecar::EvalCase>& cases);

std::vector<sidecar::CaseDiff> build_case_diffs(const std::vector<sidecar::EvalCase>& cases,
                                                const std::vector<bool>& oldPassed,
                                                const std::vector<bool>& newPassed);

// The verdict and its sentence.
std::pair<bool, std::string> promotion_gate(const std::vector<sidecar::CaseDiff>& diffs, int64_t deltaTenths,
                                            uint32_t metricCallsUsed, uint32_t maxMetricCalls);

// The L2EvalResult.
core::Result<core::json::ordered_json> evolution_l2_evaluate(AppState& state, std::string_view projectPath,
                                                             const L2JobRequest& request);

}  // namespace quelt_lib::evolution
