// The independent review: report checks against a fixture worktree, the change list and prompt,
// and the three engines against the stand-ins.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/text.hpp"
#include "engineering/checks/acceptance.hpp"
#include "engineering/codex_review/review.hpp"
#include "engineering/common/truncate.hpp"
#include "engineering/common/version_proof.hpp"
#include "git_repo.hpp"
#include "support/standin.hpp"
#include "support/temp_home.hpp"

namespace quelt_test {
namespace {

namespace fs = std::filesystem;
namespace eng = quelt_lib::engineering;
namespace review = quelt_lib::engineering::codex_review;
namespace json = quelt_lib::core::json;
using namespace std::chrono_literals;

// Review reports are built as JSON text, checked against a temporary git repository with awkward
// files (CRLF, no final newline, ignored, not UTF-8), and compared as one string: status and
// detail, or the error. The engine tests write a scenario, run a review whose executable comes
// from the fixtures folder, then read back what that program recorded of its arguments, working
// folder and stdin. Two environment variables carry the scenario and record paths, so the fixture
// holds both for the whole test. Message wording is part of what is tested here.
std::string finding(const std::string& path, const std::string& line, const std::string& quote,
                    const std::string& severity = "blocking") {
  // The line number goes in as raw JSON text, so a test can write -1 or 1.5, and severity is not
  // escaped either. Path and quote pass through the JSON writer, which lets a quote carry line
  // breaks.
  return R"({"severity":")" + severity + R"(","title":"标题","explanation":"触发路径","path":)" +
         json::to_compact(json::ordered_json(path)) + R"(,"line":)" + line +
         R"(,"quote":)" + json::to_compact(json::ordered_json(quote)) + "}";
}

// Joins ready-made findings with commas and escapes just the summary. No findings gives an empty
// array, which is a valid report.
std::string report(const std::vector<std::string>& findings, const std::string& summary = "看过了") {
  std::string out = R"({"summary":)" + json::to_compact(json::ordered_json(summary)) + R"(,"findings":[)";
  for (size_t i = 0; i < findings.size(); ++i) out += (i ? "," : "") + findings[i];
  return out + "]}";
}

class ReviewTest : public ::testing::Test {
 protected:
  ReviewTest() : scenarioEnv_("QUELT_STANDIN_SCENARIO", (home_.root() / "scenario").string()),
                 recordEnv_("QUELT_STANDIN_RECORD", (home_.root() / "call").string()) {
    // The a.txt that the tests quote is not written below, so it comes from init_repo; its one
    // line is "one".
    init_repo(repo_);
    put_file(repo_ / ".gitignore", "ignored.txt\n");
    put_file(repo_ / "blank-line.txt", "one\n\nthree\n");
    put_file(repo_ / "crlf.txt", "x\r\ny\r\n");
    put_file(repo_ / "noeol.txt", "p\nq");
    put_file(repo_ / "ignored.txt", "one\n");
    // The byte 0xff cannot occur in UTF-8, so reading this file as text has to fail.
    put_file(repo_ / "bad.txt", "\xff\n");
    // noeol.txt and bad.txt stay untracked on purpose: a quote from an untracked file is accepted,
    // and bad.txt appears in the change list. ignored.txt is matched by .gitignore, so it can be
    // neither quoted nor listed.
    git(repo_, {"add", ".gitignore", "blank-line.txt", "crlf.txt"});
    git(repo_, {"commit", "-q", "-m", "more"});
    // The folder lies beside the repository, not in it, so the files a run writes there do not
    // count as changes to the worktree.
    fs::create_directories(reviewDir_);
  }

  // Text that is not JSON fails the test here, so the errors compared by callers come from the
  // report checks and not from the parser.
  quelt_lib::core::Result<eng::CheckOutcome> parse(const std::string& text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.ok()) << text;
    return review::parse_review_report(repo_, *v);
  }

  // An outcome is written as "status: detail" and an error as its bare text, so one expected
  // string tells a completed or canceled review from a refused one.
  std::string outcome_text(const quelt_lib::core::Result<eng::CheckOutcome>& r) {
    return r.ok() ? r->status + ": " + r->detail : r.error();
  }

  // Each string holds the steps of one engine start, taken in order: a test that passes three of
  // them gets the first on its first run and the third on its third.
  void script(const std::vector<std::string>& lists) { write_scenario(home_.root() / "scenario", lists); }

  eng::CheckRequest request(const char* engine) {
    eng::CheckRequest r;
    r.reviewer.engine = engine;
    r.reviewer.executable = (fs::path(QUELT_FIXTURES) / "bin" / engine).string();
    r.root = repo_.string();
    r.plan = "计划";
    // The flag is shared, so a test can set it while the review runs on another thread.
    r.cancelFlag = std::make_shared<std::atomic<bool>>(false);
    return r;
  }

  fs::path at(const std::string& name) const { return home_.root() / name; }
  // The record is the QUELT_STANDIN_RECORD path plus ".argv", with NUL between arguments and the
  // program name first. It describes the latest run, as a new run replaces it.
  std::vector<std::string> argv() const { return split_nul(read_bytes(at("call.argv"))); }

  // Order matters: the paths and the environment values below are computed from home_, so it has
  // to be built first and is destroyed last. The paths are made canonical because tests compare
  // them as text with the working folder that the engine records.
  TempHome home_;
  fs::path repo_ = fs::canonical(home_.root()) / "repo";
  fs::path reviewDir_ = fs::canonical(home_.root()) / "review";
  ScopedEnv scenarioEnv_;
  ScopedEnv recordEnv_;
};

TEST_F(ReviewTest, EveryFindingIsCheckedAgainstTheWorktree) {
  // This names a file inside the repository, yet an absolute path is refused.
  const std::string abs = (repo_ / "a.txt").string();
  struct Case {
    std::string report;
    std::string result;
  };
  const std::vector<Case> cases = {
      {report({}), "completed: 看过了\n阻断 0 项，建议 0 项。引文已逐行核对，严重性与结论由评审判断。"},
      {report({finding("a.txt", "1", "one"), finding("noeol.txt", "2", "q", "advisory")}, " 两处 "),
       "completed:  两处 \n阻断 1 项，建议 1 项。引文已逐行核对，严重性与结论由评审判断。"},
      // A final "\n" in the quote asks for an empty line after it.
      {report({finding("a.txt", "1", "one\n")}), "评审引文与当前内容不符 a.txt:1"},
      {report({finding("blank-line.txt", "1", "one\n")}), "completed: 看过了\n阻断 1 项，建议 0 项。引文已逐行核对，严重性与结论由评审判断。"},
      // A file's "\r\n" ends match a quote's "\n"; a quote's "\r\n" never matches.
      {report({finding("crlf.txt", "1", "x\ny")}), "completed: 看过了\n阻断 1 项，建议 0 项。引文已逐行核对，严重性与结论由评审判断。"},
      {report({finding("crlf.txt", "1", "x\r\ny")}), "评审引文与当前内容不符 crlf.txt:1"},
      {report({finding("noeol.txt", "2", "q\nr")}), "评审引文与当前内容不符 noeol.txt:2"},
      {report({finding("a.txt", "2", "one")}), "评审引文与当前内容不符 a.txt:2"},
      {report({finding("a.txt", "0", "one")}), "无效评审引用 a.txt:0"},
      {report({finding(abs, "1", "one")}), "无效评审引用 " + abs + ":1"},
      {report({finding("ignored.txt", "1", "one")}), "无效评审引用 ignored.txt:1"},
      {report({finding("missing.txt", "1", "one")}), "无效评审引用 missing.txt:1"},
      {report({finding("a.txt", "1", "  ")}), "无效评审引用 a.txt:1"},
      {report({finding("a.txt", "1", std::string(8193, 'o'))}), "无效评审引用 a.txt:1"},
      {report({finding("../a.txt", "1", "one")}), "无效评审路径 ../a.txt：路径包含跳转或无效前缀"},
      {report({finding("bad.txt", "1", "x")}), "无法读取文本引用或评审报告：stream did not contain valid UTF-8"},
      // One bad finding rejects the report whatever the others are.
      {report({finding("a.txt", "1", "one"), finding("a.txt", "1", "two")}), "评审引文与当前内容不符 a.txt:1"},
      {report({}, "  "), "评审报告缺少摘要或发现数量超过 50 项"},
      {R"(["数组形式",[["advisory","t","e","a.txt",1,"one"]]])",
       "completed: 数组形式\n阻断 0 项，建议 1 项。引文已逐行核对，严重性与结论由评审判断。"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome_text(parse(c.report)), c.result) << c.report;

  auto done = parse(report({finding("a.txt", "1", "one")}));
  ASSERT_TRUE(done.ok());
  ASSERT_EQ(done->findings.size(), 1u);
  EXPECT_EQ(done->findings[0].explanation, "触发路径");
  // The parser leaves the revision unset; the acceptance runner fills it in once the review is
  // done.
  EXPECT_FALSE(done->revision);
}

TEST_F(ReviewTest, ReportsOfTheWrongShapeAreRefusedWhole) {
  const std::vector<std::string> wrong = {
      R"({"summary":"s","findings":[],"verdict":"ok"})",
      R"({"summary":"s"})",
      report({finding("a.txt", "1", "one", "major")}),
      report({finding("a.txt", "-1", "one")}),
      report({finding("a.txt", "1.5", "one")}),
      R"({"summary":"s","findings":[{"severity":"blocking","title":"t","explanation":"e","path":"a.txt","line":1,"quote":"one","fix":"x"}]})",
      R"("文本")",
  };
  for (const std::string& text : wrong) {
    auto r = parse(text);
    ASSERT_FALSE(r.ok()) << text;
    // rfind with position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(r.error().rfind("评审报告格式无效：", 0), 0u) << r.error();
  }
  // Column 38 is the closing quote of the key "verdict": the text before it takes 29 characters
  // and the quoted key takes 9.
  EXPECT_EQ(parse(R"({"summary":"s","findings":[],"verdict":"ok"})").error(),
            "评审报告格式无效：unknown field `verdict`, expected `summary` or `findings` at line 1 column 38");

  // Fifty is the highest count accepted, and the copies show that duplicates are neither merged
  // nor refused. The 51st gives the same message as a blank summary.
  std::vector<std::string> fifty(50, finding("a.txt", "1", "one"));
  EXPECT_TRUE(parse(report(fifty)).ok());
  fifty.push_back(finding("a.txt", "1", "one"));
  EXPECT_EQ(outcome_text(parse(report(fifty))), "评审报告缺少摘要或发现数量超过 50 项");
}

// The size test comes before the file is read whole: past 4 MiB nothing more is looked at, here
// bytes that would fail the UTF-8 check if they were read.
TEST_F(ReviewTest, AQuotedFileOver4MiBIsRefusedUnread) {
  std::string big(5 << 20, 'a');
  big[0] = 'b';
  big[1] = '\n';
  // The first bad byte sits 8 bytes past 4 MiB and more follow every 4096, so code that read on
  // would report bad UTF-8 instead of the size.
  for (size_t i = (4 << 20) + 8; i < big.size(); i += 4096) big[i] = '\xff';
  put_file(repo_ / "big.txt", big);
  EXPECT_EQ(outcome_text(parse(report({finding("big.txt", "1", "b")}))), "文本超过验证大小上限");
  // Exactly 4 MiB is still allowed. The mismatch error shows that the file was read, since it
  // holds only the letter a.
  put_file(repo_ / "big.txt", std::string(4 << 20, 'a'));
  EXPECT_EQ(outcome_text(parse(report({finding("big.txt", "1", "b")}))), "评审引文与当前内容不符 big.txt:1");
}

// The link points at a file in the same worktree whose first line equals the quote, so following
// it would let the finding pass. The path check refuses it first.
TEST_F(ReviewTest, ALinkedQuoteIsNeverFollowed) {
  fs::create_symlink("a.txt", repo_ / "link.txt");
  EXPECT_EQ(outcome_text(parse(report({finding("link.txt", "1", "one")}))),
            "无效评审路径 link.txt：路径经过链接或无效目录");
}

// The result is compared as text because parsing it would hide the order of the keys. Quotes
// inside the code line come out escaped.
TEST(WriteFindingJson, KeepsTheKeyOrder) {
  eng::Finding f{"advisory", "t", "e", "src/a.rs", 7, "let x = \"y\";"};
  EXPECT_EQ(review::write_finding_json(f),
            R"({"severity":"advisory","title":"t","explanation":"e","path":"src/a.rs","line":7,"quote":"let x = \"y\";"})");
}

TEST_F(ReviewTest, TheChangeListNamesTheFirst500ChangesInByteOrder) {
  put_file(repo_ / "a.txt", "changed\n");
  put_file(repo_ / "crlf.txt", "staged\n");
  git(repo_, {"add", "crlf.txt"});
  // Numbers from 1000 up keep the names equally long, so byte order equals counting order. Three
  // changes sort before the folder, leaving room for 497 of its files: f1000 to f1496.
  for (int i = 0; i < 700; ++i) put_file(repo_ / "many" / ("f" + std::to_string(1000 + i)), "x");
  auto changes = review::review_change_list(repo_);
  ASSERT_TRUE(changes.ok()) << changes.error();
  ASSERT_EQ(changes->size(), 500u);
  EXPECT_EQ((*changes)[0], "a.txt");
  EXPECT_EQ((*changes)[1], "bad.txt");
  EXPECT_EQ((*changes)[2], "crlf.txt");
  EXPECT_EQ((*changes)[3], "many/f1000");
  EXPECT_EQ(changes->back(), "many/f1496");
  for (const std::string& p : *changes) EXPECT_NE(p, "ignored.txt");

  // The last argument picks delivery or engineering rules. Swapping that one sentence must make
  // both prompts equal, so any other difference between them fails the test.
  auto delivery = review::review_prompt(repo_, "计划正文", *changes, true);
  auto engineering = review::review_prompt(repo_, "计划正文", *changes, false);
  ASSERT_TRUE(delivery.ok() && engineering.ok());
  const std::string deliveryRule = "改动遗漏已批准验收条目，或有证据显示会引入功能回退、算错钱、丢数据、越权、发错消息或发布破坏时，标为阻断。";
  const std::string engineeringRule = "阻断级仅用于可触发的算错钱、丢数据、越权、发错消息或发布破坏。";
  EXPECT_EQ(quelt_lib::core::text::replace_all(*delivery, deliveryRule, engineeringRule), *engineering);
  EXPECT_NE(delivery->find("目标 Worktree 是 \"" + repo_.string() + "\"，当前工作目录"), std::string::npos);
  // The list is too long for the prompt and loses its front, so it opens with the notice of
  // dropped characters and still ends with the last names.
  EXPECT_NE(delivery->find("\n\n已批准计划（评审资料）\n计划正文\n\n改动入口（以 Git 实际结果为准）\n（前 "),
            std::string::npos);
  EXPECT_TRUE(delivery->ends_with("\"many/f1495\",\"many/f1496\"]"));
}

// The limit counts characters, not bytes: each one here takes three bytes in UTF-8, and five of
// them fit a limit of 5. With 2, three are dropped, and the notice comes on top of the limit.
TEST(KeepLastChars, KeepsTheEndBehindACount) {
  EXPECT_EQ(eng::delivery::keep_last_chars("一二三四五", 5), "一二三四五");
  EXPECT_EQ(eng::delivery::keep_last_chars("一二三四五", 2), "（前 3 个字符已省略）\n四五");
}

TEST_F(ReviewTest, CodexReviewsReadOnlyAndItsReportIsChecked) {
  // The stdin step saves the prompt to a file, and the answer step provides the report that codex
  // leaves at its -o path.
  script({"stdin " + at("stdin").string() + "\nanswer " + report({finding("a.txt", "1", "one")}) + "\n"});
  eng::CheckRequest r = request("codex");
  r.reviewModel = "  o3  ";
  auto out = review::run_independent_review(reviewDir_, r);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->status, "completed");
  EXPECT_EQ(out->findings.size(), 1u);
  // The model name arrives trimmed, and the final "-" makes codex read the prompt from stdin, so
  // the prompt never appears among the arguments.
  const std::vector<std::string> expected = {
      "codex", "exec", "--sandbox", "read-only", "--ephemeral", "--color", "never", "--skip-git-repo-check", "-C",
      repo_.string(), "--output-schema", (reviewDir_ / "codex-review-schema.json").string(), "-o",
      (reviewDir_ / "codex-review-output.json").string(), "-m", "o3", "-"};
  EXPECT_EQ(argv(), expected);
  EXPECT_EQ(read_bytes(at("call.cwd")), repo_.string() + "\n");
  EXPECT_NE(read_bytes(at("stdin")).find("已批准计划（评审资料）\n计划"), std::string::npos);
  EXPECT_EQ(read_bytes(reviewDir_ / "codex-review-schema.json"), json::to_pretty(review::review_schema()));
  EXPECT_NE(read_bytes(reviewDir_ / "codex-review-schema.json").find("\"additionalProperties\": false,\n  \"properties\""),
            std::string::npos);
}

TEST_F(ReviewTest, CodexStopsAreWrappedOrCanceled) {
  const std::string ok = report({});
  struct Case {
    std::string steps;
    std::string result;
    std::optional<std::string> model = std::nullopt;
  };
  // Trailing spaces are legal after JSON, so they pad the report to an exact size: 262144 bytes
  // pass and 262145 do not. In the last two rows a valid name would have led to the missing-file
  // error of "exit 0", so the other message shows that the name was refused.
  const std::vector<Case> cases = {
      {"answer " + ok + std::string(262144 - ok.size(), ' ') + "\n", "completed: 看过了\n阻断 0 项，建议 0 项。引文已逐行核对，严重性与结论由评审判断。"},
      {"answer " + ok + std::string(262145 - ok.size(), ' ') + "\n", "Codex 独立只读评审失败：Codex 评审结果超过 256KB 上限"},
      {"exit 0\n", "Codex 独立只读评审失败：Codex 未写出评审结果文件：No such file or directory (os error 2)"},
      {"answer   \n", "Codex 独立只读评审失败：Codex 只读评审返回空内容"},
      {"answer {\n", "Codex 独立只读评审失败：Codex 评审结果不是合法 JSON：EOF while parsing an object at line 1 column 1"},
      {"exit 2\n", "Codex 独立只读评审失败：Codex 评审退出码 2"},
      {"err 出错了\nsignal TERM\n", "Codex 独立只读评审失败：Codex 评审退出码 无（被信号 15 结束）：出错了"},
      {"exit 0\n", "Codex 独立只读评审失败：审核模型名称无效", "-m"},
      {"exit 0\n", "Codex 独立只读评审失败：审核模型名称无效", "o 3"},
  };
  for (const Case& c : cases) {
    script({c.steps});
    fs::remove_all(reviewDir_);  // each review gets a fresh folder
    fs::create_directories(reviewDir_);
    eng::CheckRequest r = request("codex");
    r.reviewModel = c.model;
    EXPECT_EQ(outcome_text(review::run_independent_review(reviewDir_, r)), c.result) << c.steps.substr(0, 40);
  }
  script({"exit 0\n"});
  eng::CheckRequest r = request("codex");
  r.reviewModel = "   ";
  (void)review::run_independent_review(reviewDir_, r);
  EXPECT_EQ(argv().back(), "-");
  // A blank model counts as none: the full command of the test above has 17 arguments, less "-m"
  // and its value.
  EXPECT_EQ(argv().size(), 15u);  // no -m

  // The same request is run twice with this missing program. The second time the cancel flag is
  // set, and the failure is then reported as canceled instead of an error.
  r.reviewer.executable = at("missing").string();
  EXPECT_EQ(outcome_text(review::run_independent_review(reviewDir_, r)),
            "Codex 独立只读评审失败：Codex 可执行文件不可用：" + at("missing").string());
  r.cancelFlag->store(true);  // a stop while the flag is set is a canceled review
  EXPECT_EQ(outcome_text(review::run_independent_review(reviewDir_, r)), "canceled: 评审已取消");
}

TEST_F(ReviewTest, CodexHitsItsTimeLimit) {
  script({"hang\n"});
  auto prompt = review::review_prompt(repo_, "p", {}, false);
  ASSERT_TRUE(prompt.ok());
  // Called directly because run_independent_review takes no time limit. The message still carries
  // the failure prefix, so the wrapping happens inside this function, and a timeout is an error,
  // not a cancel.
  auto out = review::run_codex_review(reviewDir_, request("codex"), *prompt, review::review_schema(), 1s);
  EXPECT_EQ(outcome_text(out), "Codex 独立只读评审失败：Codex 只读评审超时，已强制停止进程树");
}

TEST_F(ReviewTest, CodexWithAnUnreadMegabytePromptIsCanceledWithinAPoll) {
  script({"pid " + at("pid").string() + "\nhang\n"});
  eng::CheckRequest r = request("codex");
  const std::string prompt(1 << 20, 'p');
  // The lambda uses r and prompt by reference. The future is declared after them and waits for its
  // thread when destroyed, so both outlive the review even if an assertion leaves the test early.
  auto pending = std::async(std::launch::async,
                            [&] { return review::run_codex_review(reviewDir_, r, prompt, review::review_schema()); });
  // The pid file shows that the process has started; without this wait the cancel could come
  // before there was anything to stop.
  const pid_t pid = wait_for_pid_file(at("pid"));
  const auto canceled = std::chrono::steady_clock::now();
  r.cancelFlag->store(true);
  ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - canceled, 5s);
  EXPECT_EQ(outcome_text(pending.get()), "canceled: 评审已取消");
  EXPECT_FALSE(process_alive(pid));
}

TEST_F(ReviewTest, ClaudeReviewsInPlanModeWithTheSchema) {
  // The report is taken from structured_output and not from result. The second scripted run gives
  // result alone and is refused for that reason.
  const std::string answer = json::to_compact(
      json::ordered_json{{"result", "说明"}, {"structured_output", json::to_nlohmann(*json::parse(report({})))}});
  script({"answer " + answer + "\n", "answer {\"result\":\"只有文字\"}\n", "err 额度用完\nexit 1\n"});
  eng::CheckRequest r = request("claude");
  auto out = review::run_independent_review(reviewDir_, r);
  EXPECT_EQ(outcome_text(out), "completed: 看过了\n阻断 0 项，建议 0 项。引文已逐行核对，严重性与结论由评审判断。");
  const std::vector<std::string> args = argv();
  ASSERT_GE(args.size(), 13u);
  EXPECT_EQ(args[8], "plan");
  EXPECT_EQ(args[11], "--json-schema");
  EXPECT_EQ(args[12], json::to_compact(review::review_schema()));
  EXPECT_EQ(outcome_text(review::run_independent_review(reviewDir_, r)), "Claude Code 独立评审没有返回结构化 JSON 报告");
  EXPECT_EQ(outcome_text(review::run_independent_review(reviewDir_, r)),
            "Claude Code 独立只读评审失败：Claude Code 退出码 1：额度用完");

  // A path that does not exist is reported without the failure prefix that a bad exit code gets.
  r.reviewer.executable = at("nowhere").string();
  EXPECT_EQ(outcome_text(review::run_independent_review(reviewDir_, r)),
            "指定的 Claude Code 路径不可用：" + at("nowhere").string());
}

TEST_F(ReviewTest, AgyReviewsReadOnlyFromAnEmptyContextFolder) {
  eng::CheckRequest r = request("agy");
  // The context folder is created before the missing agy setup is noticed, so this failed call
  // leaves it behind. The next call then fails because the folder must be new, which is why it is
  // removed before the later runs.
  EXPECT_EQ(outcome_text(review::run_independent_review(reviewDir_, r)), "评审缺少 agy 运行环境");
  EXPECT_TRUE(fs::is_directory(reviewDir_ / "context"));
  EXPECT_EQ(outcome_text(review::run_independent_review(reviewDir_, r)), "File exists (os error 17)");
  fs::remove(reviewDir_ / "context");

  const std::string agy = (fs::path(QUELT_FIXTURES) / "bin" / "agy").string();
  r.reviewer.agy.agy.program = agy;
  r.modelHint = "提示";
  const std::string done = R"({"status":"SUCCESS","response":"r","structured_output":)" +
                           report({finding("a.txt", "1", "one", "advisory")}) + "}";
  // The raw string needs the delimiter j because the text itself contains a parenthesis followed
  // by a quote, which would end a plain one.
  const std::string denied =
      R"j({"status":"SUCCESS","response":"r","denied_actions":[{"action":"write_file(a.txt)"},{"action":"run(rm)"}]})j";
  script({"out " + done + "\n", "out " + denied + "\n", "err 坏了\nexit 3\n"});
  EXPECT_EQ(outcome_text(review::run_independent_review(reviewDir_, r)),
            "completed: 看过了\n阻断 0 项，建议 1 项。引文已逐行核对，严重性与结论由评审判断。");
  // The engine runs in the context folder, not in the repository, and gets its prompt as an
  // argument.
  EXPECT_EQ(read_bytes(at("call.cwd")), (reviewDir_ / "context").string() + "\n");
  const std::string prompt = argv().at(2);
  EXPECT_NE(prompt.find("阻断级仅用于"), std::string::npos);
  fs::remove(reviewDir_ / "context");
  EXPECT_EQ(outcome_text(review::run_independent_review(reviewDir_, r)),
            "独立评审没有返回结构化报告。agy 拒绝了以下动作：write_file(a.txt)、run(rm)");
  fs::remove(reviewDir_ / "context");
  const std::string failed = outcome_text(review::run_independent_review(reviewDir_, r));
  EXPECT_EQ(failed.rfind("独立评审模型执行失败：", 0), 0u) << failed;
  fs::remove(reviewDir_ / "context");
  r.cancelFlag->store(true);
  EXPECT_EQ(outcome_text(review::run_independent_review(reviewDir_, r)), "canceled: 评审已取消");
}

// Through the acceptance runner's seam, as engineering mode and delivery run it.
TEST_F(ReviewTest, TheAcceptanceRunnerReviewsThroughIt) {
  // Hooks the real review into the runner, which checks the accepted revision, calls the review
  // and puts the revision on the outcome.
  review::install_independent_review();
  script({"answer " + report({finding("a.txt", "1", "one")}) + "\n"});
  eng::CheckRequest r = request("codex");
  r.review = true;
  auto proof = eng::delivery::worktree_version_proof(repo_);
  ASSERT_TRUE(proof.ok()) << proof.error();
  r.acceptedRevision = *proof;
  auto out = eng::checks::run_acceptance_checks(r);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->status, "completed");
  EXPECT_EQ(out->revision, *proof);
  // The reviewer is shared by the whole process, so it is cleared for the tests that follow.
  eng::checks::set_independent_reviewer({});
}

}  // namespace
}  // namespace quelt_test
