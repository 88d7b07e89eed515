// Whole delivery runs on a small repository: the task worktree under .quelt-worktrees, the
// stand-in implementers and reviewer scripted turn by turn, real git, acceptance commands and the
// independent review through the acceptance runner.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engineering/checks/acceptance.hpp"
#include "engineering/codex_review/review.hpp"
#include "engineering/common/version_proof.hpp"
#include "engineering/delivery/groups/handoff/handoff.hpp"
#include "engineering/delivery/run_worker.hpp"
#include "engineering/delivery/runner.hpp"
#include "engineering/delivery/store.hpp"
#include "../git_repo.hpp"
#include "support/standin.hpp"
#include "support/temp_home.hpp"

namespace quelt_test {
namespace {

namespace fs = std::filesystem;
namespace d = quelt_lib::engineering::delivery;
namespace eng = quelt_lib::engineering;
using namespace std::chrono_literals;

// Git ends its output with a newline, which has to go before a hash can be compared or passed on
// as an argument.
std::string chomp(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Folds a status into one string, so a single comparison covers success and the exact error, and a
// failed check prints the message.
std::string error_of(const quelt_lib::core::Status& s) { return s ? "ok" : s.error(); }

fs::path bin(const char* name) { return fs::path(QUELT_FIXTURES) / "bin" / name; }

// The request and the implementer's report must carry the same text, because the report is checked
// item by item against the request.
const char* kItem = "b.txt 写着 good";

// The structured report of an implementer with one acceptance item. The status is free, so
// report("partial") claims unfinished work while the rest of the answer stays well formed.
std::string report(const std::string& status = "done") {
  return R"({"summary":"写好了","acceptance":[{"item":")" + std::string(kItem) + R"(","status":")" + status +
         R"(","evidence":"grep 通过"}],"out_of_scope":[],"notes":[]})";
}

std::string finding(const char* severity, const char* title, const char* quote) {
  return std::string(R"({"severity":")") + severity + R"(","title":")" + title +
         R"(","explanation":"说明","path":"b.txt","line":1,"quote":")" + quote + R"("})";
}

// Builds the reviewer's answer as one scenario line. Without findings it ends in "findings":[]}
// and so blocks nothing; with two, a comma is put before the second.
std::string review(const std::vector<std::string>& findings = {}) {
  std::string out = R"(answer {"summary":"看过了","findings":[)";
  for (size_t i = 0; i < findings.size(); ++i) out += (i ? "," : "") + findings[i];
  return out + "]}\n";
}

class Runner : public ::testing::Test {
 protected:
  Runner() {
    // Written before the repository is set up, because git needs an identity for the commits made
    // there and for the task's own commit.
    put_file(home.home() / ".gitconfig", "[user]\n\tname = Quelt Test\n\temail = test@example.invalid\n");
    init_repo(repo);
    // The commit on which the tasks start; the tests later compare the user's checkout with it to
    // show that it has not moved.
    base = chomp(git(repo, {"rev-parse", "HEAD"}));
    run.cancel = std::make_shared<std::atomic<bool>>(false);
    run.codexExecutable = bin("codex").string();
    run.agy.agy.program = bin("agy").string();
    // The reviewer is a process-wide setting, so the destructor takes it out again and it does not
    // leak into tests that follow.
    eng::codex_review::install_independent_review();
  }
  ~Runner() override { eng::checks::set_independent_reviewer({}); }

  // A fresh task of this repository, stored as the admission stores it.
  d::Record task(const std::string& id) {
    d::Record r;
    r.task.id = id;
    r.task.projectPath = repo.string();
    r.task.stage = d::stage::kQueued;
    // Two lines on purpose: an automatic commit takes its subject from the first line of the goal.
    r.request.goal = "写好 b.txt\n细节见验收条目";
    r.task.goal = r.request.goal;
    r.request.scope = {"b.txt"};
    // Succeeds when b.txt contains "good" somewhere. The scripted contents "good" and "good again"
    // therefore pass, while "bad" and "still bad" make grep exit with 1.
    r.request.commands = {{"grep", "-q", "good", "b.txt"}};
    r.request.acceptance = {kItem};
    r.request.codingEngine = "codex";
    r.request.reviewEngine = "codex";
    r.source = repo;
    r.base = base;
    auto db = d::open_app_delivery_store();
    // EXPECT and not ASSERT, because a function that returns a record can't use the form that
    // returns early.
    EXPECT_TRUE(db.ok());
    auto stmt = db->prepare(d::kInsertTaskIfNewSql);
    // The key in the third place is derived from the id, so tasks with different ids don't collide
    // on it.
    stmt->bind(1, id).bind(2, r.task.projectPath).bind(3, "k-" + id).bind(4, d::serialize_delivery_record(r).value());
    EXPECT_TRUE(stmt->run().ok());
    return r;
  }

  // One implementer turn: logs its arguments, keeps its prompt as prompt-<n>, then `steps`.
  std::string implementer(int n, const std::string& steps) const {
    // The arguments end up as one "impl ..." line in the call log, from which the tests count
    // turns and read the model. The number n belongs to the implementer's prompts and not to the
    // order of calls: after a review in between, the third call may still write prompt-2.
    return "run printf 'impl %s\\n' \"$*\" >> " + log.string() + "\nstdin " + prompt_path(n).string() + "\n" + steps;
  }
  // The report says done whatever the content is. With "bad" it is therefore the acceptance
  // command, and not the report, that finds the fault.
  std::string writes(int n, const std::string& content, const std::string& status = "done") const {
    return implementer(n, "write b.txt " + content + "\nanswer " + report(status) + "\n");
  }
  // Logs the bare word "review", which sets reviewer calls apart from the "impl ..." lines.
  std::string reviewer(const std::vector<std::string>& findings = {}) const {
    return "run echo review >> " + log.string() + "\n" + review(findings);
  }

  void script(const std::vector<std::string>& lists) { write_scenario(scenario, lists); }
  fs::path prompt_path(int n) const { return root / ("prompt-" + std::to_string(n)); }
  std::string prompt(int n) const { return read_bytes(prompt_path(n)); }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::istringstream in(read_bytes(log));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // For the id "t1" this is .quelt-worktrees/repo/quelt-delivery-t1 beside the repository, where
  // "repo" is the repository's directory name.
  fs::path worktree_of(const std::string& id) const { return root / ".quelt-worktrees/repo" / ("quelt-delivery-" + id); }
  // Stage and detail as the database has them, joined by a space. Tests that watch a running task
  // poll this and not their record, which the run is changing on another thread.
  std::string stored_stage(const std::string& id) const {
    auto r = d::load_delivery_task(id);
    return r.ok() ? r->task.stage + " " + r->task.detail : r.error();
  }

  // Members are initialised in the order of declaration: the root needs the home, the paths need
  // the root, and the environment variable needs the scenario path. Reordering them would read
  // members that don't exist yet.
  TempHome home;
  // Symbolic links are resolved first, because git reports resolved paths and the tests compare
  // worktree paths as text.
  fs::path root = fs::canonical(home.root());
  fs::path repo = root / "repo";
  fs::path scenario = root / "scenario";
  fs::path log = root / "calls.log";
  ScopedEnv scenarioEnv{"QUELT_STANDIN_SCENARIO", scenario.string()};
  std::string base;
  d::RunContext run;
};

TEST_F(Runner, ImplementsVerifiesReviewsAndLeavesTheChangeReady) {
  d::Record r = task("t1");
  script({writes(1, "good"), reviewer()});
  {
    // Only group nodes wait for the acceptance slot.
    auto held = d::wait_run_slot(run.cancel);
    ASSERT_TRUE(held.ok());
    // The slot is still held here, so a run that wrongly asked for it would hang instead of
    // returning.
    ASSERT_EQ(error_of(d::run_delivery_task(r, run)), "ok");
  }

  const fs::path wt = worktree_of("t1");
  EXPECT_EQ(r.task.worktree, wt.string());
  EXPECT_EQ(r.task.stage, "ready");
  EXPECT_EQ(stored_stage("t1"), "ready 已通过验收和审核，可查看任务产物");
  // The approval is tied to the exact content of the worktree; the rework at the end of this test
  // is refused because this proof no longer matches.
  EXPECT_EQ(r.approved_tree, d::worktree_version_proof(wt).value());
  EXPECT_EQ(r.evidence, (std::vector<std::string>{"本轮变更 1 个文件，已检查授权范围", "验收命令 1 · 退出码 0",
                                                   "独立评审 · 阻断 0 项，建议 0 项"}));
  EXPECT_EQ(r.task.implementation, "写好了\n\n验收对照\n- [done] b.txt 写着 good：grep 通过");
  ASSERT_TRUE(r.task.review);
  EXPECT_EQ(r.task.review->rfind("审核引擎：Codex（只读）\n审核模型：默认模型\n看过了", 0), 0u) << *r.task.review;
  // The last four characters are two newlines and an empty JSON list, the findings of a review
  // that had none.
  EXPECT_EQ(r.task.review->substr(r.task.review->size() - 4), "\n\n[]");
  EXPECT_TRUE(r.implemented);
  EXPECT_NE(prompt(1).find("任务工作区是 " + wt.string() + "，"), std::string::npos);
  // The work was done in the separate worktree, so the user's checkout stays on its commit and has
  // no changes.
  EXPECT_EQ(chomp(git(repo, {"rev-parse", "HEAD"})), base);
  EXPECT_EQ(git(repo, {"status", "--porcelain"}), "");

  // Started again unchanged, an implemented task begins with the verification.
  script({reviewer()});
  // Evidence from an earlier run must be replaced and not extended; the check on the first entry
  // below would find this one otherwise.
  r.evidence = {"旧的"};
  ASSERT_EQ(error_of(d::run_delivery_task(r, run)), "ok");
  // The first entry is compared with itself. What counts is that there are three calls in all and
  // that the second run added just a review.
  EXPECT_EQ(calls(), (std::vector<std::string>{calls().front(), "review", "review"}));
  EXPECT_EQ(r.evidence.front(), "本轮变更 1 个文件，已检查授权范围");
  EXPECT_EQ(r.task.stage, "ready");

  // A rework of the ready task refuses a worktree touched since it was approved.
  put_file(wt / "b.txt", "touched\n");
  const size_t before = calls().size();
  EXPECT_EQ(error_of(d::run_delivery_task(r, run)), "修订前工作树已变化，请重新核对任务");
  EXPECT_EQ(calls().size(), before);
}

TEST_F(Runner, AutoCommitMakesOneTaskCommitOnTheBase) {
  // Two leading spaces and then 80 characters: the subject is trimmed first and cut to 72
  // characters afterwards. Cutting before trimming would leave just 70.
  std::string longLine = "  ", subject72;
  for (int i = 0; i < 80; ++i) longLine += "改";
  for (int i = 0; i < 72; ++i) subject72 += "改";
  struct Case {
    std::string id, goal, subject;
  };
  // The second goal has nothing but whitespace and so offers no line for a subject; a fixed text
  // takes its place.
  const std::vector<Case> cases = {{"long", longLine + "\n第二行", subject72}, {"blank", " \n\t\n", "自动任务"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    d::Record r = task(c.id);
    r.request.goal = c.goal;
    r.request.autoCommit = true;
    script({writes(1, "good"), reviewer()});
    ASSERT_EQ(error_of(d::run_delivery_task(r, run)), "ok");
    const fs::path wt = worktree_of(c.id);
    EXPECT_EQ(stored_stage(c.id), "completed 已通过验证和独立审核，并提交到本地任务分支");
    EXPECT_EQ(r.task.commit, chomp(git(wt, {"rev-parse", "HEAD"})));
    // The base as the single parent shows that the branch gained one commit and no intermediate
    // ones.
    EXPECT_EQ(chomp(git(wt, {"log", "-1", "--format=%P"})), base);
    EXPECT_EQ(chomp(git(wt, {"log", "-1", "--format=%s"})), c.subject);
    // The trailer carries the task id. The message ends with one newline and git log adds the
    // second.
    EXPECT_EQ(git(wt, {"log", "-1", "--format=%B"}), c.subject + "\n\nQUELT-Delivery: " + c.id + "\n\n");
    EXPECT_EQ(r.commit_tree, chomp(git(wt, {"log", "-1", "--format=%T"})));
    EXPECT_EQ(git(wt, {"status", "--porcelain"}), "");

    // Started again, the confirmed commit ends the run at once.
    r.task.stage = d::stage::kQueued;
    r.task.commit.reset();
    r.implemented = false;
    const size_t before = calls().size();
    ASSERT_EQ(error_of(d::run_delivery_task(r, run)), "ok");
    EXPECT_EQ(r.task.stage, "completed");
    EXPECT_EQ(r.task.commit, chomp(git(wt, {"rev-parse", "HEAD"})));
    EXPECT_EQ(calls().size(), before);
  }
  EXPECT_EQ(chomp(git(repo, {"rev-parse", "HEAD"})), base);
}

TEST_F(Runner, RepairsWhatFailedAndStopsOnARepeatedFailure) {
  const std::string blocking = finding("blocking", "阻断问题", "good");
  const std::string advisory = finding("advisory", "顺手建议", "good");
  struct Case {
    std::string id;
    std::vector<std::string> turns;
    std::string result;         // "ok" or the start of the error
    std::string feedbackStart;  // in the second prompt
    // Text that must stay out of the second prompt: an advisory finding is not handed over for
    // repair, just the blocking one.
    std::string notInFeedback;
  };
  // Three ways into a repair, namely a failed command, a blocking finding and an unfinished report
  // item, and one that trips the stop. In "repeated" the contents differ, "bad" and then "still
  // bad", but the acceptance fails in the same way twice, so no third turn is scripted.
  const std::vector<Case> cases = {
      {"acceptance", {writes(1, "bad"), writes(2, "good"), reviewer()}, "ok",
       "\n【返工反馈】\n验收失败，修复下列问题，保持批准范围：\n", ""},
      {"finding", {writes(1, "good"), reviewer({blocking, advisory}), writes(2, "good again"), reviewer()}, "ok",
       "\n【返工反馈】\n请只修复以下已核对引用的阻断问题：\n[\n  {\n    \"severity\": \"blocking\",\n    \"title\": \"阻断问题\"",
       "顺手建议"},
      {"report", {writes(1, "good", "partial"), writes(2, "good"), reviewer()}, "ok",
       "\n【返工反馈】\n交付报告显示以下验收条目没有落实，请补齐并给出证据：\n- 验收条目未完成（partial）：b.txt 写着 good。grep 通过\n",
       ""},
      {"repeated", {writes(1, "bad"), writes(2, "still bad")}, "检测到重复失败，已触发同错熔断并停止返修：\n验收失败",
       "\n【返工反馈】\n验收失败", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    d::Record r = task(c.id);
    script(c.turns);
    const std::string result = error_of(d::run_delivery_task(r, run));
    // A search limited to position 0 is a prefix test, needed because the errors go on with
    // details after the expected start.
    EXPECT_EQ(result.rfind(c.result, 0), 0u) << result;
    // Holds for the stopped case too: the second failure ends the run before another repair is
    // counted.
    EXPECT_EQ(r.repairs, 1);
    if (c.result == "ok") {
      EXPECT_EQ(r.task.stage, "ready");
    }
    const std::string second = prompt(2);
    EXPECT_NE(second.find(c.feedbackStart), std::string::npos) << second;
    if (!c.notInFeedback.empty()) {
      EXPECT_EQ(second.find(c.notInFeedback), std::string::npos);
    }
    EXPECT_EQ(prompt(1).find("【返工反馈】"), std::string::npos);
    // The cases share the prompt paths. If a later case never reached its second turn, a leftover
    // file would be read as its prompt.
    fs::remove(prompt_path(1));
    fs::remove(prompt_path(2));
  }
}

TEST_F(Runner, RefusesAnImplementerThatLeavesNoUsableChange) {
  ScopedEnv path("PATH", bin("").string() + ":" + std::getenv("PATH"));
  // The custom delimiter is needed because the JSON contains a closing parenthesis followed by a
  // quote, which would end a plain raw string.
  const std::string denied =
      R"j(out {"status":"SUCCESS","response":"做不到","denied_actions":[{"action":"write_file(b.txt)"},{"action":"run(rm)"}]})j";
  struct Case {
    std::string id, engine, steps, error;
  };
  // The first case does change b.txt but commits it itself, which is refused before the content
  // matters. "outside" writes c.txt although the scope is b.txt alone. In the last case the error
  // names the denied actions, which explain why nothing was changed.
  const std::vector<Case> cases = {
      {"commits", "codex", "write b.txt good\nrun git add -A && git commit -qm self\nanswer " + report() + "\n",
       "实现阶段修改了 Git 提交，请检查任务分支"},
      {"nothing", "codex", "answer " + report() + "\n", "实现未产生文件改动，请检查目标或实现报告"},
      {"outside", "codex", "write c.txt good\nanswer " + report() + "\n", "改动超出批准范围：c.txt"},
      {"claude", "claude", "answer {\"result\":\"没改\",\"structured_output\":" + report() + "}\n", "实现未产生文件改动，请检查目标或实现报告"},
      {"agy", "agy", denied + "\n", "实现没有产生改动。agy 拒绝了以下动作：write_file(b.txt)、run(rm)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    d::Record r = task(c.id);
    r.request.codingEngine = c.engine;
    // A second turn would exit with 9, so a run that went on to another model or a review would
    // not get a usable answer.
    script({implementer(1, c.steps), "exit 9\n"});
    const std::string result = error_of(d::run_delivery_task(r, run));
    EXPECT_EQ(result.rfind(c.error, 0), 0u) << result;
    EXPECT_EQ(calls().back().rfind("impl ", 0), 0u);
  }
}

TEST_F(Runner, FallsBackOnlyAfterAPrimaryFailureThatChangedNothing) {
  struct Case {
    std::string id;
    std::optional<std::string> primary, fallback;
    std::vector<std::string> turns;
    std::string error;
    std::vector<std::string> models;  // per implementer call, "" for none
  };
  const std::string fail1 = "err 一\nexit 1\n";
  // Answers well but writes nothing. Where the fallback is taken, the run therefore ends with the
  // no-change error, which proves that the answer was accepted without needing a review turn.
  const std::string answer = "answer " + report() + "\n";
  const std::string noChange = "实现未产生文件改动，请检查目标或实现报告";
  // The fallback runs when the first call failed, left the worktree untouched and used a different
  // model. "dirty" breaks the second condition by writing half a file, and "same" the third.
  // Without a primary model the engine's default is tried first, shown as an empty name.
  const std::vector<Case> cases = {
      {"clean", "m1", "m2", {fail1, answer}, noChange, {"m1", "m2"}},
      {"dirty", "m1", "m2", {"write b.txt half\n" + fail1, answer}, "Codex 退出码 1：一", {"m1"}},
      {"both", "m1", "m2", {fail1, "err 二\nexit 2\n"},
       "主模型与备用模型均未完成：\nCodex 退出码 1：一\nCodex 退出码 2：二", {"m1", "m2"}},
      {"same", "m1", "m1", {fail1, answer}, "Codex 退出码 1：一", {"m1"}},
      {"no primary", std::nullopt, "m2", {fail1, answer}, noChange, {"", "m2"}},
      {"no fallback", "m1", std::nullopt, {fail1, answer}, "Codex 退出码 1：一", {"m1"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // The ids are numbered because they become part of a branch name, where git accepts no spaces,
    // and one case is called "no primary".
    d::Record r = task("fb" + std::to_string(++n));
    r.request.codingModel = c.primary;
    r.request.codingFallbackModel = c.fallback;
    std::vector<std::string> turns;
    for (size_t i = 0; i < c.turns.size(); ++i) turns.push_back(implementer(static_cast<int>(i + 1), c.turns[i]));
    script(turns);
    // Leaves just the calls of this case in the log, since the models are compared as a complete
    // list.
    fs::remove(log);
    EXPECT_EQ(error_of(d::run_delivery_task(r, run)), c.error);
    std::vector<std::string> models;
    for (const std::string& line : calls()) {
      const size_t at = line.find(" -m ");
      // Takes the word after the option. In "impl x -m m1 y" the match is at 6, the model starts
      // at 10 and the next space is at 12, so 12 - 6 - 4 gives the two characters of m1. If the
      // model ends the line, the length is huge and substr stops at the end.
      models.push_back(at == std::string::npos ? "" : line.substr(at + 4, line.find(' ', at + 4) - at - 4));
    }
    EXPECT_EQ(models, c.models);
    if (c.error == noChange) {
      // The first line names the fallback model, so a reader of the task can tell who did the
      // work.
      EXPECT_EQ(r.task.implementation, "编码备用模型：m2\n写好了\n\n验收对照\n- [done] b.txt 写着 good：grep 通过");
    }
  }
}

TEST_F(Runner, ReviewsAgainWithTheFallbackModelAfterAFailedReview) {
  struct Case {
    std::string id;
    std::optional<std::string> fallback;
    std::string result, modelLine;
  };
  // In the second case both models are r1, so the good third turn stays unused and the first
  // failure stands.
  const std::vector<Case> cases = {
      {"review-fb", "r2", "ok", "审核模型：r2"},
      {"review-same", "r1", "Codex 独立只读评审失败：", "审核模型：r1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    d::Record r = task(c.id);
    r.request.reviewModel = "r1";
    r.request.reviewFallbackModel = c.fallback;
    script({writes(1, "good"), "err 限流\nexit 3\n", reviewer()});
    const std::string result = error_of(d::run_delivery_task(r, run));
    EXPECT_EQ(result.rfind(c.result, 0), 0u) << result;
    if (c.result == "ok") {
      ASSERT_TRUE(r.task.review);
      EXPECT_NE(r.task.review->find(c.modelLine), std::string::npos) << *r.task.review;
    }
  }
}

// The engine switch alone, on a worktree of the task branch.
TEST_F(Runner, TheImplementerStepChecksWhateverTheEngineAnswers) {
  const fs::path wt = root / "wt";
  git(repo, {"worktree", "add", "-q", "-b", "quelt/delivery-w", wt.string(), base});
  d::Record r = task("w");
  // A refused action does not count as a problem when the implementer still changed the file and
  // delivered a complete report.
  const std::string deniedButWrote = "write b.txt good\nout {\"status\":\"SUCCESS\",\"response\":\"r\","
                                     "\"denied_actions\":[{\"action\":\"run(rm)\"}],\"structured_output\":" +
                                     report() + "}\n";
  struct Case {
    std::string engine, steps, text;
    std::vector<std::string> problems;
  };
  // The blanks around the last engine name have to be ignored when the engine is chosen.
  const std::vector<Case> cases = {
      {"codex", "answer 只有文字\n", "只有文字", {"实现者没有返回结构化交付报告，无法逐条核对验收条目"}},
      {"codex", "answer " + report("not_done") + "\n", "写好了\n\n验收对照\n- [not_done] b.txt 写着 good：grep 通过",
       {"验收条目未完成（not_done）：b.txt 写着 good。grep 通过"}},
      {" agy ", deniedButWrote, "写好了\n\n验收对照\n- [done] b.txt 写着 good：grep 通过", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps);
    r.request.codingEngine = c.engine;
    script({c.steps, ""});
    d::ImplementRequest request{run.agy, &r, wt, "提示", run.cancel, run.codexExecutable, std::nullopt};
    auto check = d::run_worker(request);
    // Gaps in the report are no failure of the step. They come back as problems beside the text,
    // and a whole run turns them into feedback for a repair.
    ASSERT_TRUE(check.ok()) << check.error();
    EXPECT_EQ(check->text, c.text);
    EXPECT_EQ(check->problems, c.problems);
  }
}

TEST_F(Runner, ReusesTheWorktreeOnTheTaskBranchOnlyWhenItIsLinked) {
  d::Record linked = task("reuse");
  // Deliberately not the path the run would choose itself, so reuse and a new worktree can be told
  // apart.
  const fs::path existing = root / ".quelt-worktrees/repo/earlier";
  git(repo, {"worktree", "add", "-q", "-b", "quelt/delivery-reuse", existing.string(), base});
  script({implementer(1, "answer " + report() + "\n"), "exit 9\n"});
  // This error comes after the implementer's turn, so the run did get to work in the worktree it
  // found.
  EXPECT_EQ(error_of(d::run_delivery_task(linked, run)), "实现未产生文件改动，请检查目标或实现报告");
  EXPECT_EQ(linked.task.worktree, existing.string());
  // The path has to be in the database as well, or a later start would not know which worktree
  // belongs to the task.
  EXPECT_EQ(d::load_delivery_task("reuse").value().task.worktree, existing.string());
  EXPECT_FALSE(fs::exists(worktree_of("reuse")));

  // The user's own checkout switched to the task branch is never worked in.
  d::Record own = task("own");
  // The branch is now checked out in the main repository, which is not a linked worktree.
  git(repo, {"checkout", "-q", "-b", "quelt/delivery-own"});
  // Removes the call of the first task, so an empty log means that no implementer ran for this
  // one.
  fs::remove(log);
  EXPECT_EQ(error_of(d::run_delivery_task(own, run)), "任务 Worktree 或分支已变化");
  EXPECT_TRUE(calls().empty());
}

TEST_F(Runner, StopsWhenCanceled) {
  d::Record early = task("early");
  run.cancel->store(true);
  EXPECT_EQ(error_of(d::run_delivery_task(early, run)), "用户取消了运行");
  // A cancel seen at the start leaves nothing behind that would have to be cleaned up.
  EXPECT_FALSE(early.task.worktree);

  struct Case {
    std::string id, turn, waitFor, error;
    std::vector<std::vector<std::string>> commands;
  };
  // One cancel lands in a hanging implementer, the other in an acceptance command that sleeps for
  // 30 seconds. The errors differ because different steps notice the flag.
  const std::vector<Case> cases = {
      {"coding", "hang\n", "coding 正在实现", "任务已取消", {{"true"}}},
      {"verifying", "write b.txt good\nanswer " + report() + "\n", "verifying 正在运行已批准的验收", "用户取消了运行",
       {{"sleep", "30"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    d::Record r = task(c.id);
    r.request.commands = c.commands;
    // The flag of the previous run is already set and would end this one at once.
    run.cancel = std::make_shared<std::atomic<bool>>(false);
    script({implementer(1, c.turn), reviewer()});
    auto running = std::async(std::launch::async, [&] { return error_of(d::run_delivery_task(r, run)); });
    // A limit on the polling, so a run that misses the expected stage fails the check below and
    // does not loop forever.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (stored_stage(c.id) != c.waitFor && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(stored_stage(c.id), c.waitFor);
    // The stage is saved before the process is started, so a short pause lets the cancel meet a
    // running process.
    std::this_thread::sleep_for(200ms);
    run.cancel->store(true);
    // Shorter than the 30 seconds of the sleeping command, so the run passes only if the cancel
    // ends the command early.
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(running.get(), c.error);
  }
}

TEST_F(Runner, AGroupNodeRunsItsAcceptanceOnlyWithTheSlot) {
  d::Record r = task("node");
  // The group id alone makes this a node that queues for the acceptance slot, which the test holds
  // from here on.
  r.group_id = "g1";
  script({writes(1, "good"), reviewer()});
  auto held = d::wait_run_slot(run.cancel);
  ASSERT_TRUE(held.ok());
  auto running = std::async(std::launch::async, [&] { return error_of(d::run_delivery_task(r, run)); });
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (stored_stage("node") != "verifying 等待验收名额" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  // Still waiting after a further 400 ms shows that the node is really held back and was not just
  // caught in passing.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(stored_stage("node"), "verifying 等待验收名额");
  held->release();
  ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(running.get(), "ok");
  EXPECT_EQ(stored_stage("node"), "ready 已通过验收和审核，可查看任务产物");
  // A node's result belongs to its group, so it gets no review key of its own.
  EXPECT_FALSE(r.review_key);
  // The slot was given back.
  auto again = d::wait_run_slot(run.cancel);
  EXPECT_TRUE(again.ok());
}

TEST_F(Runner, StagesOnlyTheTestedChange) {
  const fs::path wt = root / "wt";
  git(repo, {"worktree", "add", "-q", "-b", "quelt/delivery-s", wt.string(), base});
  put_file(wt / "a.txt", "two\n");
  put_file(wt / "new dir/b.txt", "b\n");
  const d::PathSet tested = {"a.txt", "new dir/b.txt"};
  // Appears after the tested set was fixed, like a file written while the review was running.
  put_file(wt / "late.txt", "late\n");
  EXPECT_EQ(error_of(d::stage_tested_change(wt, tested)), "暂存前发现新的文件改动，请重新检查批准范围");
  // The refusal must come before anything is added to the index, or a half-staged change would be
  // left behind.
  EXPECT_EQ(git(wt, {"diff", "--cached", "--name-only"}), "");
  fs::remove(wt / "late.txt");
  EXPECT_EQ(error_of(d::stage_tested_change(wt, tested)), "ok");
  // The index holds exactly the tested set, and the path with a space arrives as one name.
  EXPECT_EQ(git(wt, {"diff", "--cached", "--name-only"}), "a.txt\nnew dir/b.txt\n");
}

}  // namespace
}  // namespace quelt_test
