// The delivery report: reading it, matching its entries to the acceptance items, and the text.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "agy/worker/report.hpp"

namespace quelt_test {
namespace {

namespace worker = quelt_lib::runtime::worker;
namespace json = quelt_lib::core::json;

// As a parse failure only records an error and yields a default Value, later cases still run.
json::Value parsed(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

// The entries are pasted in as raw JSON, so several of them must already be separated by commas.
std::string report_of(const std::string& entries) {
  return R"({"summary":" 做完了 ","acceptance":[)" + entries + "]}";
}

TEST(CheckWorkerReport, MatchesEachAcceptanceItemToTheFirstFittingEntry) {
  struct Case {
    std::string item;
    std::string entries;
    std::vector<std::string> problems;
  };
  // Whitespace runs, newlines included, count as one space when items are compared. Either text
  // may contain the other, as with 导出 CSV in both directions, yet the short 能导出 is not matched to
  // 能导出 CSV and needs an equal entry. An empty entry matches nothing, although it is contained in
  // every text. Only the exact status done passes, and only with evidence that isn't blank.
  const std::vector<Case> cases = {
      {"登录 按钮\n可用", R"({"item":"登录  按钮 可用","status":"done","evidence":"截图"})", {}},
      {"能导出", R"({"item":"能导出 CSV","status":"done","evidence":"e"})", {"报告没有对照该验收条目：能导出"}},
      {"能导出", R"({"item":"能导出","status":"done","evidence":"e"})", {}},
      {"支持导出 CSV 文件", R"({"item":"导出 CSV","status":"done","evidence":"e"})", {}},
      {"导出 CSV", R"({"item":"已支持导出 CSV 文件","status":"done","evidence":"e"})", {}},
      {"导出", R"({"item":"","status":"done","evidence":"e"})", {"报告没有对照该验收条目：导出"}},
      {"保存设置", R"({"item":"保存设置","status":"done","evidence":"  "})", {"验收条目标记完成但没有给出证据：保存设置"}},
      {"保存设置", R"({"item":"保存设置","status":"Done","evidence":" 改了 "})",
       {"验收条目未完成（Done）：保存设置。改了"}},
      {"保存设置", R"({"item":"保存设置","status":"partial","evidence":""})", {"验收条目未完成（partial）：保存设置。"}},
      // The first matching entry decides, even when a later one would pass.
      {"保存设置", R"({"item":"保存设置","status":"not_done","evidence":"x"},{"item":"保存设置","status":"done","evidence":"y"})",
       {"验收条目未完成（not_done）：保存设置。x"}},
  };
  for (const Case& c : cases) {
    worker::ReportCheck check = worker::check_worker_report(parsed(report_of(c.entries)), {c.item});
    EXPECT_EQ(check.problems, c.problems) << c.item << " / " << c.entries;
  }
}

TEST(CheckWorkerReport, WritesTheSummaryWithTheEntriesAndLists) {
  const std::string text = R"({"summary":" 完成 ","acceptance":[{"item":" 甲 ","status":"done","evidence":" 测试 "},
    {"item":"乙","status":"partial","evidence":"一半"}],"out_of_scope":[" 旧代码 "],"notes":["未测 Windows"],"extra":1})";
  // 甲 matches its entry once the spaces are trimmed, and 丙 has none, which gives the single
  // problem. 乙 is only partial but isn't an acceptance item, so it appears in the text without
  // being a problem. The unknown key extra is ignored.
  worker::ReportCheck check = worker::check_worker_report(parsed(text), {"甲", "丙"});
  EXPECT_EQ(check.text,
            "完成\n\n验收对照\n- [done] 甲：测试\n- [partial] 乙：一半\n\n范围外发现\n- 旧代码\n\n风险与未验证\n- 未测 Windows");
  EXPECT_EQ(check.problems, (std::vector<std::string>{"报告没有对照该验收条目：丙"}));

  check = worker::check_worker_report(parsed(R"({"summary":"只有摘要","acceptance":[]})"), {});
  // Sections without entries disappear together with their headings, leaving just the summary.
  EXPECT_EQ(check.text, "只有摘要");
  EXPECT_TRUE(check.problems.empty());

  // The array form: the values in key order, the optional ones left out.
  check = worker::check_worker_report(parsed(R"(["s",[["甲","done","e"]]])"), {"甲"});
  // Both levels may be arrays here: the entry is read as item, status, evidence. Leaving out the
  // last two report values is fine, but the acceptance list can't be left out, as the length error
  // in the next test shows.
  EXPECT_EQ(check.text, "s\n\n验收对照\n- [done] 甲：e");
  EXPECT_TRUE(check.problems.empty());
}

TEST(CheckWorkerReport, AReportThatCannotBeReadIsOneProblemWhenThereAreItems) {
  struct Case {
    std::string report;
    std::string reason;
  };
  // The duplicate summary can only be noticed if parsing keeps both keys, so the check has to work
  // on the parsed Value before any conversion that merges them.
  const std::vector<Case> cases = {
      {R"({"acceptance":[]})", "missing field `summary`"},
      {R"({"summary":"s","summary":"t","acceptance":[]})", "duplicate field `summary`"},
      {R"({"summary":1,"acceptance":[]})", "invalid type: integer `1`, expected a string"},
      {R"({"summary":"s","acceptance":[{"item":"a","status":"done"}]})", "missing field `evidence`"},
      {R"(["s"])", "invalid length 1, expected struct Report with 4 elements"},
      {R"("文本")", "invalid type: string \"文本\", expected struct Report"},
  };
  for (const Case& c : cases) {
    const json::Value v = parsed(c.report);
    worker::ReportCheck check = worker::check_worker_report(v, {"甲"});
    // An ASSERT is needed because the next line reads element 0, which doesn't exist in an empty
    // list.
    ASSERT_EQ(check.problems.size(), 1u) << c.report;
    // Finding the text at position 0 means the problem starts with it, so further detail may
    // follow the reason.
    EXPECT_EQ(check.problems[0].rfind("交付报告格式无效：" + c.reason, 0), 0u) << check.problems[0];
    // With no readable summary, the text falls back to the report itself as compact JSON, so its
    // content is not lost.
    EXPECT_EQ(check.text, json::to_compact(json::to_nlohmann(v)));
    EXPECT_TRUE(worker::check_worker_report(v, {}).problems.empty());
  }
}

TEST(NoReportCheck, AsksForTheReportOnlyWhenThereAreItems) {
  // Two items still give one problem, since the whole report is missing; with a count of 0 there
  // is none.
  worker::ReportCheck check = worker::no_report_check("  做了 \n", 2);
  EXPECT_EQ(check.text, "做了");
  EXPECT_EQ(check.problems, (std::vector<std::string>{"实现者没有返回结构化交付报告，无法逐条核对验收条目"}));
  EXPECT_TRUE(worker::no_report_check("x", 0).problems.empty());
}

TEST(WorkerReportSchema, AsksForAllFourKeys) {
  const json::ordered_json schema = worker::worker_report_schema();
  // Sorting the keys makes the comparison independent of the order in which the schema was built,
  // while arrays keep theirs. All four keys are required here, although check_worker_report
  // accepts a report without out_of_scope and notes.
  EXPECT_EQ(json::to_compact(json::sorted_keys(schema)),
            R"({"additionalProperties":false,"properties":{"acceptance":{"items":{"additionalProperties":false,)"
            R"("properties":{"evidence":{"type":"string"},"item":{"type":"string"},"status":{"enum":["done","partial",)"
            R"("not_done"],"type":"string"}},"required":["item","status","evidence"],"type":"object"},"type":"array"},)"
            R"("notes":{"items":{"type":"string"},"type":"array"},"out_of_scope":{"items":{"type":"string"},)"
            R"("type":"array"},"summary":{"type":"string"}},"required":["summary","acceptance","out_of_scope","notes"],)"
            R"("type":"object"})");
}

}  // namespace
}  // namespace quelt_test
