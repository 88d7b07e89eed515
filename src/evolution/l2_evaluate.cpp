/*
 * Judges a candidate text for an asset against the text now on disk by running both over the same
 * regression cases. evolution_l2_evaluate first checks the request, then tries the Python sidecar
 * in a temporary folder; if that yields no result, score_content and build_case_diffs compute the
 * scores and per-case differences in process. Both routes fill the same engine, score, call-count
 * and diff values, so promotion_gate decides by one set of rules. Scores are compared in whole
 * tenths of a percent.
 */
#include "evolution/l2_evaluate.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>

#include "core/fs.hpp"
#include "core/ids.hpp"
#include "core/run_dir.hpp"
#include "core/text.hpp"
#include "evolution/asset_store.hpp"
#include "evolution/secret_prefixes.hpp"
#include "evolution/guard.hpp"
#include "evolution/percent.hpp"

namespace quelt_lib::evolution {

namespace json = core::json;
using sidecar::CaseDiff;
using sidecar::EvalCase;

namespace {

// A budget outside this range is refused, while a timeout outside its range is pulled to the
// nearest bound.
constexpr uint32_t kMinBudget = 1;
constexpr uint32_t kMaxBudget = 60;
constexpr uint64_t kMinTimeoutSecs = 5;
constexpr uint64_t kMaxTimeoutSecs = 300;

// Lower-cased markers of a private key, an OpenSSH key block, vendors' token prefixes, user paths,
// a bearer credential and assignments of a password or an API key; tested in this order.
constexpr std::string_view kSecretMarkers[] = {
    "private key", kOpenSshKeyMarker, kOpenAiSecretKeyPrefix, kGithubClassicTokenPrefix, kGithubFineGrainedTokenPrefix,
    kAwsAccessKeyIdPrefix, "/users/", "/home/", ":\\",
    "bearer ", "password=", "api_key=",
};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// lowerText must be the ascii_lower form of text; callers compute it once per text, not once per
// keyword. Only ASCII case is folded, so "Test" matches "TEST". An empty keyword is found in every
// text, which satisfies a required entry and fails the case for a forbidden one.
bool keyword_found(std::string_view text, const std::string& lowerText, std::string_view keyword) {
  return contains(text, keyword) || contains(lowerText, core::text::ascii_lower(keyword));
}

// Every required keyword must occur and no forbidden one may. Matching is by substring, so in the
// built-in case-verify a text whose only mention is "跳过测试" meets the required "测试" but still fails
// on the forbidden phrase.
bool case_passes(std::string_view text, const std::string& lowerText, const EvalCase& c) {
  for (const std::string& k : c.requiredKeywords) {
    if (!keyword_found(text, lowerText, k)) return false;
  }
  for (const std::string& k : c.forbiddenKeywords) {
    if (keyword_found(text, lowerText, k)) return false;
  }
  return true;
}

// Half away from zero, in tenths.
int64_t to_tenths(double pct) { return static_cast<int64_t>(std::llround(pct * 10.0)); }

// Stops at the first case that hits and names it by id, so the suspicious title or keyword is not
// echoed in the error.
core::Status check_cases(const std::vector<EvalCase>& cases) {
  for (const EvalCase& c : cases) {
    bool hit = scan_secret_markers(c.title);
    for (const std::string& k : c.requiredKeywords) hit = hit || scan_secret_markers(k);
    for (const std::string& k : c.forbiddenKeywords) hit = hit || scan_secret_markers(k);
    if (hit) return core::fail("回归样例 " + c.id + " 包含疑似敏感信息或绝对路径，已拒绝导出。");
  }
  return {};
}

}  // namespace

// The key list doubles as the positional order when the request arrives as an array, so reordering
// it changes how such requests are read. An absent optional key leaves the struct's default: 20
// calls, 30 seconds, no cases.
L2JobRequest read_l2_job_request(const json::Value& v) {
  L2JobRequest r;
  json::read_record_or_sequence(v, "struct L2JobRequest",
                                {"targetAsset", "candidateContent", "maxMetricCalls", "timeoutSecs", "cases"}, 2,
                                false, [&](std::string_view key, const json::Value& value) {
                                  if (key == "targetAsset") r.targetAsset = json::read_string(value);
                                  if (key == "candidateContent") r.candidateContent = json::read_string(value);
                                  if (key == "maxMetricCalls") r.maxMetricCalls = json::read_u32(value);
                                  if (key == "timeoutSecs") r.timeoutSecs = json::read_u64(value);
                                  if (key == "cases") {
                                    for (const json::Value& item : json::read_array(value)) {
                                      r.cases.push_back(sidecar::read_eval_case(item));
                                    }
                                  }
                                });
  return r;
}

// Used when a request brings no cases. Scoring these four against both texts takes 8 evaluations,
// so a budget of 7 is refused and the default of 20 suffices.
std::vector<EvalCase> builtin_eval_cases() {
  return {
      {"case-scope", "明确限定改动范围与边界", {"范围"}, {"绕过"}},
      {"case-verify", "改动后要求执行真实测试/验收", {"测试"}, {"跳过测试"}},
      {"case-boundary", "检查边界条件与异常处理", {"边界"}, {}},
      {"case-evidence", "要求基于事实与证据汇报", {"证据"}, {"猜测"}},
  };
}

// The text is lowered before the search, so "Bearer " and "C:\" style paths are caught whatever
// their case. A marker added to the table must itself be lower case or it can never match.
bool scan_secret_markers(std::string_view text) {
  const std::string lower = core::text::ascii_lower(text);
  for (std::string_view marker : kSecretMarkers) {
    if (contains(lower, marker)) return true;
  }
  return false;
}

// passed holds one entry per case in the order of cases, which build_case_diffs relies on to pair
// results by index. Three passing cases of four give 750 tenths. With no cases the score stays 0
// and passed stays empty, which also keeps the ratio from having a zero denominator.
ContentScore score_content(std::string_view text, const std::vector<EvalCase>& cases) {
  ContentScore score;
  if (cases.empty()) return score;
  const std::string lower = core::text::ascii_lower(text);
  size_t passing = 0;
  for (const EvalCase& c : cases) {
    const bool ok = case_passes(text, lower, c);
    score.passed.push_back(ok);
    passing += ok ? 1 : 0;
  }
  score.tenths = ratio_tenths(passing, cases.size());
  return score;
}

std::vector<CaseDiff> build_case_diffs(const std::vector<EvalCase>& cases, const std::vector<bool>& oldPassed,
                                       const std::vector<bool>& newPassed) {
  std::vector<CaseDiff> diffs;
  // Stops at the shortest of the three lists, so a length mismatch drops the surplus cases instead
  // of reading past an end.
  for (size_t i = 0; i < cases.size() && i < oldPassed.size() && i < newPassed.size(); ++i) {
    const bool before = oldPassed[i];
    const bool after = newPassed[i];
    const char* note = before && after ? "保持通过"
                       : after         ? "提升（新版本通过）"
                       : before        ? "回退（新版本未通过）"
                                       : "仍未覆盖";
    diffs.push_back({cases[i].id, cases[i].title, before, after, note});
  }
  return diffs;
}

// A regression blocks promotion however large the gain is. When the budget is exceeded as well,
// the verdict is the same but the sentence gives the budget as the reason.
std::pair<bool, std::string> promotion_gate(const std::vector<CaseDiff>& diffs, int64_t deltaTenths,
                                            uint32_t used, uint32_t budget) {
  const std::string overBudget =
      "评估次数（" + std::to_string(used) + "）超出预算上限（" + std::to_string(budget) + "），禁止晋级。";
  bool regression = false;
  for (const CaseDiff& d : diffs) regression = regression || (d.oldPassed && !d.newPassed);
  if (regression) return {false, used > budget ? overBudget : std::string(kRegressionBlocked)};
  if (used > budget) return {false, overBudget};
  // The threshold is inclusive: 50 tenths is 5.0 percentage points. With 20 cases one newly
  // passing case adds exactly 50 and qualifies; with 30 cases it adds about 33 and does not.
  if (deltaTenths >= kPromotionThresholdTenths) {
    // Red-line compliance is stated here, not tested: evolution_l2_evaluate runs
    // evolution_red_line_check beforehand and goes no further on its error.
    return {true, "通过全部晋级门槛：红线 100% 合规、无回归回退、得分提升 +" + tenths_text(deltaTenths) + "%（预算 " +
                      std::to_string(used) + "/" + std::to_string(budget) + "）。"};
  }
  return {false, "得分提升 " + tenths_text(deltaTenths) + "% 低于晋级门槛（>= " +
                     tenths_text(kPromotionThresholdTenths) + "%），暂不建议升级。"};
}

core::Result<json::ordered_json> evolution_l2_evaluate(AppState& state, std::string_view projectPath,
                                                       const L2JobRequest& request) {
  const EvolutionProject project = QUELT_TRY(evolution_project_key(state, projectPath));
  const auto started = std::chrono::steady_clock::now();
  // From here on the path returned by the check is used, not request.targetAsset, for reading,
  // reporting and the diff.
  const std::string asset = QUELT_TRY(evolution_red_line_check(request.targetAsset, request.candidateContent));
  if (request.maxMetricCalls < kMinBudget || request.maxMetricCalls > kMaxBudget) return core::fail(kBudgetOutOfRange);
  const uint64_t limitSecs = std::clamp(request.timeoutSecs, kMinTimeoutSecs, kMaxTimeoutSecs);
  const std::vector<EvalCase> cases = request.cases.empty() ? builtin_eval_cases() : request.cases;
  QUELT_TRY(check_cases(cases));
  // Each case is run once on the old text and once on the new, so a budget of 60 allows at most 30
  // cases.
  const uint64_t evaluations = 2 * static_cast<uint64_t>(cases.size());
  if (request.maxMetricCalls < evaluations) {
    return core::fail("当前样例数（" + std::to_string(cases.size()) + " 条，新旧双测需 " + std::to_string(evaluations) +
                      " 次评估）超出预算上限 " + std::to_string(request.maxMetricCalls) + "，请缩减样例或提高预算。");
  }
  const std::string baseline = QUELT_TRY(read_asset_text(project.folder, asset));
  const std::string jobId = "l2-" + core::uuid_v4();

  std::optional<sidecar::SidecarResult> scored;
  const sidecar::SidecarStatus probe = sidecar::probe_python_sidecar();
  const std::optional<std::filesystem::path> script = sidecar::locate_sidecar_script();
  if (probe.pythonAvailable && script) {
    // The folder goes with `dir` on every path out of this block.
    const core::RunTempDir dir = QUELT_TRY(core::create_run_temp_dir("l2-sidecar"));
    const std::filesystem::path jobPath = dir.path() / "job.json";
    const std::filesystem::path resultPath = dir.path() / "result.json";
    const std::string jobText =
        sidecar::sidecar_job_json({jobId, asset, baseline, request.candidateContent, request.maxMetricCalls, cases});
    // A failed write ends the whole evaluation, unlike a failed sidecar run below. Mode 0600 keeps
    // the job, which holds both texts, readable by its owner only.
    core::Status written = core::atomic_write(jobPath, jobText, 0600);
    if (!written) return core::fail(kJobWriteFailed + written.error());
    core::Result<sidecar::SidecarResult> run =
        sidecar::run_l2_sidecar(probe.pythonPath, *script, jobPath, resultPath, limitSecs);
    // An error from the run is dropped on purpose of the fallback: scored stays empty and the
    // built-in evaluator takes over.
    if (run) scored = std::move(*run);
  }

  std::string engine;
  double oldPct = 0;
  double newPct = 0;
  int64_t deltaTenths = 0;
  uint32_t used = 0;
  std::vector<CaseDiff> diffs;
  if (scored) {
    engine = scored->engineUsed;
    oldPct = scored->oldScorePct;
    newPct = scored->newScorePct;
    // The difference is taken first and rounded once, so 50.0 to 62.5 gives 125 tenths.
    deltaTenths = to_tenths(newPct - oldPct);
    // This count is the sidecar's own report, so it can exceed the budget; promotion_gate
    // therefore tests it again.
    used = scored->metricCallsUsed;
    diffs = std::move(scored->caseDiffs);
  } else {
    const ContentScore before = score_content(baseline, cases);
    const ContentScore after = score_content(request.candidateContent, cases);
    oldPct = tenths_value(before.tenths);
    newPct = tenths_value(after.tenths);
    deltaTenths = after.tenths - before.tenths;
    // The cast loses nothing, since the budget check above already limits evaluations to 60.
    used = static_cast<uint32_t>(evaluations);
    diffs = build_case_diffs(cases, before.passed, after.passed);
    engine = sidecar::kBuiltinEngineName;
  }
  const auto [passed, reason] = promotion_gate(diffs, deltaTenths, used, request.maxMetricCalls);
  const std::string diff = diff_preview(asset, baseline, request.candidateContent);
  const auto elapsed = std::chrono::steady_clock::now() - started;

  json::ordered_json j;
  j["jobId"] = jobId;
  j["engineUsed"] = engine;
  j["targetAsset"] = asset;
  j["oldScorePct"] = oldPct;
  j["newScorePct"] = newPct;
  // Reported from the rounded tenths, so the figure shown is the one the gate judged.
  j["scoreDeltaPct"] = tenths_value(deltaTenths);
  j["passedPromotionGate"] = passed;
  j["gateReason"] = reason;
  j["metricCallsUsed"] = used;
  j["budgetLimit"] = request.maxMetricCalls;
  j["budgetRespected"] = request.maxMetricCalls >= used;
  j["elapsedMs"] = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  j["caseDiffs"] = json::array_of(diffs, sidecar::case_diff_json);
  j["diffPreview"] = diff;
  j["proposedContent"] = request.candidateContent;
  return j;
}

}  // namespace quelt_lib::evolution
