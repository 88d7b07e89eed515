// L2 evaluation with the built-in evaluator: the checks in their order, scoring, the promotion
// gate and the diff.
#include "core/json.hpp"
#include "evolution/l2_evaluate.hpp"
#include "evolution_fixture.hpp"

namespace quelt_test {
namespace {

namespace evo = quelt_lib::evolution;
namespace fs = std::filesystem;
namespace json = quelt_lib::core::json;
using evo::sidecar::CaseDiff;
using evo::sidecar::EvalCase;

// Requests go in as JSON text and pass through parsing, decoding and evaluation, so a test can
// reach the errors of each stage with one string. The search path points to an empty folder, which
// keeps the result independent of the interpreters installed on the machine.
class L2 : public EvolutionProjectTest {
 public:
  // No interpreter on the search path: the built-in evaluator answers.
  L2() : path("PATH", (home.root() / "empty-bin").string()) { fs::create_directories(home.root() / "empty-bin"); }

  // Returns JSON null on failure and puts the message in the optional error. A request that is not
  // JSON counts as a mistake in the test and fails an expectation instead.
  json::ordered_json evaluate(const std::string& request, std::string* error = nullptr) {
    auto parsed = json::parse(request, {.track_positions = false});
    EXPECT_TRUE(parsed.ok()) << request;
    evo::L2JobRequest r;
    // Decoding reports bad fields by throwing, evaluation by its result. The prefix keeps the two
    // apart in the expected messages.
    try {
      r = evo::read_l2_job_request(*parsed);
    } catch (const json::ReadError& e) {
      if (error) *error = std::string("decode: ") + e.what();
      return nullptr;
    }
    auto reply = evo::evolution_l2_evaluate(*state, project.string(), r);
    if (!reply) {
      if (error) *error = reply.error();
      return nullptr;
    }
    return *reply;
  }
  // "none" survives only if neither stage reported an error, so a table can list accepted requests
  // next to refused ones.
  std::string error_of(const std::string& request) {
    std::string error = "none";
    (void)evaluate(request, &error);
    return error;
  }
  // As a member of the derived class it is built after the temporary home, whose root it reads,
  // and destroyed before it.
  ScopedEnv path;
};

// Builds n cases with the ids c0, c1 and so on. The title is inserted without escaping, so it must
// already be valid inside a JSON string.
std::string cases_json(size_t n, const std::string& title = "t") {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) {
    out += (i ? "," : "") + std::string("{\"id\":\"c") + std::to_string(i) + "\",\"title\":\"" + title +
           "\",\"requiredKeywords\":[]}";
  }
  return out + "]";
}

// The order is decoding, path form, red line, budget range, sensitive text in the cases, then the
// number of evaluations against the budget. Requests that break two rules pin it: a budget of 0 is
// named before the home path in the same request, and with a budget of 1 the path is named before
// the shortage.
TEST_F(L2, ChecksRunInOrder) {
  // Left without braces so that each row can add further fields to it.
  const std::string ok = "\"targetAsset\":\".quelt/rules/a.md\",\"candidateContent\":\"范围\"";
  struct Case {
    std::string request, error;
  };
  // Each case is scored on the old and the new text, so it costs two evaluations. The four
  // built-in cases need 8, which refuses 7 and accepts 8; 31 cases need 62 and fail at 60, while
  // 30 fit exactly. A request may also be an array in field order. The last row shows that the
  // sensitive-text check covers the cases and not the candidate.
  const std::vector<Case> cases = {
      {"{\"candidateContent\":\"x\"}", "decode: missing field `targetAsset`"},
      {"{" + ok + ",\"maxMetricCalls\":-1}", "decode: invalid value: integer `-1`, expected u32"},
      {"{" + ok + ",\"timeoutSecs\":1.5}", "decode: invalid type: floating point `1.5`, expected u64"},
      {"{" + ok + ",\"cases\":[{\"id\":\"x\",\"title\":\"t\"}]}", "decode: missing field `requiredKeywords`"},
      {"{\"targetAsset\":\"../a.md\",\"candidateContent\":\"x\",\"maxMetricCalls\":0}", "非法资产相对路径：../a.md"},
      {"{\"targetAsset\":\"docs/a.md\",\"candidateContent\":\"x\"}", "红线拦截：资产路径不在受控进化目录内（docs/a.md）。"},
      {"{" + ok + ",\"maxMetricCalls\":0,\"cases\":[{\"id\":\"s\",\"title\":\"/home/u\",\"requiredKeywords\":[]}]}",
       "预算上限 max_metric_calls 必须在 1 至 60 之间。"},
      {"{" + ok + ",\"maxMetricCalls\":61}", "预算上限 max_metric_calls 必须在 1 至 60 之间。"},
      {"{" + ok + ",\"maxMetricCalls\":1,\"cases\":[{\"id\":\"s\",\"title\":\"见 /Users/bob\",\"requiredKeywords\":[]}]}",
       "回归样例 s 包含疑似敏感信息或绝对路径，已拒绝导出。"},
      {"{" + ok + ",\"cases\":[{\"id\":\"d\",\"title\":\"t\",\"requiredKeywords\":[\"C:\\\\x\"]}]}",
       "回归样例 d 包含疑似敏感信息或绝对路径，已拒绝导出。"},
      {"{" + ok + ",\"cases\":[{\"id\":\"b\",\"title\":\"t\",\"requiredKeywords\":[],\"forbiddenKeywords\":[\"BeArEr x\"]}]}",
       "回归样例 b 包含疑似敏感信息或绝对路径，已拒绝导出。"},
      {"{" + ok + ",\"maxMetricCalls\":7}", "当前样例数（4 条，新旧双测需 8 次评估）超出预算上限 7，请缩减样例或提高预算。"},
      {"{" + ok + ",\"maxMetricCalls\":60,\"cases\":" + cases_json(31) + "}",
       "当前样例数（31 条，新旧双测需 62 次评估）超出预算上限 60，请缩减样例或提高预算。"},
      {"{" + ok + ",\"maxMetricCalls\":60,\"cases\":" + cases_json(30) + "}", "none"},
      {"[\".quelt/rules/a.md\",\"范围\",8]", "none"},
      {"{\"targetAsset\":\".quelt/rules/a.md\",\"candidateContent\":\"密码 password=1\"}", "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.request), c.error) << c.request;

  // The candidate is valid here, so the error comes from the current file, which is read for the
  // old score.
  write(".quelt/rules/bad.md", "\xff");
  EXPECT_EQ(error_of("{\"targetAsset\":\".quelt/rules/bad.md\",\"candidateContent\":\"x\"}"),
            "读取资产文件失败：内容不是有效的 UTF-8 文本");
}

// Scores are whole tenths of a percent, so 1000 means 100.0.
TEST(ScoreContent, KeywordsAndScores) {
  const std::vector<EvalCase> builtin = evo::builtin_eval_cases();
  struct Case {
    std::string text;
    int64_t tenths;
    std::vector<bool> passed;
  };
  // Each of the four cases is worth 250. The second text contains the required word for testing
  // but inside a forbidden phrase, and a forbidden match outweighs a required one.
  const std::vector<Case> cases = {
      {"", 0, {false, false, false, false}},
      {"范围 测试 边界 证据", 1000, {true, true, true, true}},
      {"范围 跳过测试 边界 证据", 750, {true, false, true, true}},
      {"范围 绕过", 0, {false, false, false, false}},
      {"边界", 250, {false, false, true, false}},
  };
  for (const Case& c : cases) {
    const evo::ContentScore s = evo::score_content(c.text, builtin);
    EXPECT_EQ(s.tenths, c.tenths) << c.text;
    EXPECT_EQ(s.passed, c.passed) << c.text;
  }
  // Matching ignores letter case. The third case asks for nothing and so passes on any text: one
  // of three gives 333, and two of three round up to 667. An empty list of cases scores 0, with no
  // division by its size.
  const std::vector<EvalCase> ascii = {{"a", "t", {"API"}, {}}, {"b", "t", {"Key"}, {"NO"}}, {"c", "t", {}, {}}};
  EXPECT_EQ(evo::score_content("call api with key", ascii).tenths, 1000);
  EXPECT_EQ(evo::score_content("call api, no key", ascii).tenths, 667);
  EXPECT_EQ(evo::score_content("nothing", ascii).tenths, 333);
  EXPECT_EQ(evo::score_content("x", {}).tenths, 0);
  EXPECT_TRUE(evo::score_content("x", {}).passed.empty());
}

// The budget is checked first, then regressions, then the gain. The second row has both a
// regression and 21 of 20 evaluations, and its reason names the budget.
TEST(PromotionGate, VerdictsInOrder) {
  const std::vector<EvalCase> cases = {{"a", "A", {}, {}}, {"b", "B", {}, {}}, {"c", "C", {}, {}}, {"d", "D", {}, {}}};
  // The old and new flags pair up by position and cover the four combinations: kept, gained, lost,
  // never passed.
  const std::vector<CaseDiff> diffs =
      evo::build_case_diffs(cases, {true, false, true, false}, {true, true, false, false});
  std::vector<std::string> notes;
  for (const CaseDiff& d : diffs) notes.push_back(d.note);
  EXPECT_EQ(notes, (std::vector<std::string>{"保持通过", "提升（新版本通过）", "回退（新版本未通过）", "仍未覆盖"}));
  const std::vector<CaseDiff> clean = evo::build_case_diffs(cases, {true, false, false, false}, {true, true, false, false});
  struct Case {
    const std::vector<CaseDiff>* diffs;
    // In tenths of a percent, so 50 is exactly the 5.0% that is needed and 49 falls short.
    int64_t delta;
    uint32_t used, budget;
    std::string expected;
  };
  // Using up the whole budget is allowed: the last row has 8 of 8 and fails on its score alone.
  const std::vector<Case> table = {
      {&diffs, 250, 8, 20, "no|存在既有回归用例由通过变为失败，已触发防回退拦截。"},
      {&diffs, 250, 21, 20, "no|评估次数（21）超出预算上限（20），禁止晋级。"},
      {&clean, 250, 21, 20, "no|评估次数（21）超出预算上限（20），禁止晋级。"},
      {&clean, 50, 8, 20, "yes|通过全部晋级门槛：红线 100% 合规、无回归回退、得分提升 +5.0%（预算 8/20）。"},
      {&clean, 49, 8, 20, "no|得分提升 4.9% 低于晋级门槛（>= 5.0%），暂不建议升级。"},
      {&clean, -125, 8, 8, "no|得分提升 -12.5% 低于晋级门槛（>= 5.0%），暂不建议升级。"},
  };
  for (const Case& c : table) {
    const auto [passed, reason] = evo::promotion_gate(*c.diffs, c.delta, c.used, c.budget);
    EXPECT_EQ(std::string(passed ? "yes|" : "no|") + reason, c.expected);
  }
}

TEST_F(L2, TheBuiltInEvaluatorAnswersWithScoresGateAndDiff) {
  // The blanks, the "./" and the backslashes in the target show that the reply carries the
  // normalised path. The file does not exist, so the old text scores 0.0.
  const json::ordered_json missing = evaluate(
      "{\"targetAsset\":\" ./.quelt\\\\rules\\\\rsi-learned.md \",\"candidateContent\":\"范围\\n测试\\n边界\\n证据\\n\"}");
  ASSERT_FALSE(missing.is_null());
  EXPECT_EQ(missing["targetAsset"], ".quelt/rules/rsi-learned.md");
  EXPECT_EQ(missing["engineUsed"], "core-deterministic-eval");
  EXPECT_EQ(std::string(missing["engineUsed"]).size(), 23u);
  // Compared as text, because a numeric comparison would also accept 0 for 0.0.
  EXPECT_EQ(json::to_compact(missing["oldScorePct"]), "0.0");
  EXPECT_EQ(json::to_compact(missing["newScorePct"]), "100.0");
  EXPECT_EQ(json::to_compact(missing["scoreDeltaPct"]), "100.0");
  EXPECT_EQ(missing["passedPromotionGate"], true);
  EXPECT_EQ(missing["gateReason"], "通过全部晋级门槛：红线 100% 合规、无回归回退、得分提升 +100.0%（预算 8/20）。");
  EXPECT_EQ(missing["metricCallsUsed"], 8);
  EXPECT_EQ(missing["budgetLimit"], 20);
  EXPECT_EQ(missing["budgetRespected"], true);
  EXPECT_EQ(missing["diffPreview"],
            "--- a/.quelt/rules/rsi-learned.md\n+++ b/.quelt/rules/rsi-learned.md\n+范围\n+测试\n+边界\n+证据\n");
  EXPECT_EQ(missing["proposedContent"], "范围\n测试\n边界\n证据\n");
  EXPECT_TRUE(std::string(missing["jobId"]).starts_with("l2-"));
  // ordered_json keeps insertion order, so this fixes both the set of fields and their order in
  // the reply.
  std::vector<std::string> keys;
  for (const auto& [k, v] : missing.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"jobId", "engineUsed", "targetAsset", "oldScorePct", "newScorePct",
                                            "scoreDeltaPct", "passedPromotionGate", "gateReason", "metricCallsUsed",
                                            "budgetLimit", "budgetRespected", "elapsedMs", "caseDiffs", "diffPreview",
                                            "proposedContent"}));

  // Equal texts give no gain and a diff of headers only, so the gate refuses on the score. Cases
  // still get their notes: the first passes in both, the third in neither.
  write(".quelt/rules/same.md", "范围 测试\n");
  const json::ordered_json same =
      evaluate("{\"targetAsset\":\".quelt/rules/same.md\",\"candidateContent\":\"范围 测试\\n\"}");
  EXPECT_EQ(json::to_compact(same["scoreDeltaPct"]), "0.0");
  EXPECT_EQ(same["diffPreview"], "--- a/.quelt/rules/same.md\n+++ b/.quelt/rules/same.md\n");
  EXPECT_EQ(same["passedPromotionGate"], false);
  EXPECT_EQ(same["caseDiffs"][0]["note"], "保持通过");
  EXPECT_EQ(same["caseDiffs"][2]["note"], "仍未覆盖");

  // The candidate scores 75.0 by the built-in cases, but it loses the testing case that the old
  // text passed. One such loss blocks promotion whatever the gain.
  const json::ordered_json regress =
      evaluate("{\"targetAsset\":\".quelt/rules/same.md\",\"candidateContent\":\"范围 跳过测试 边界 证据\"}");
  EXPECT_EQ(regress["passedPromotionGate"], false);
  EXPECT_EQ(regress["gateReason"], "存在既有回归用例由通过变为失败，已触发防回退拦截。");
  EXPECT_EQ(json::to_compact(regress["caseDiffs"][1]),
            "{\"id\":\"case-verify\",\"title\":\"改动后要求执行真实测试/验收\",\"oldPassed\":true,\"newPassed\":false,"
            "\"note\":\"回退（新版本未通过）\"}");
  EXPECT_EQ(read(".quelt/rules/same.md"), "范围 测试\n") << "nothing is written";
}

}  // namespace
}  // namespace quelt_test
