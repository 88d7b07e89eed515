// Whole tasks from admission to their end with the real runner: the stand-in Codex implementer and
// reviewer scripted turn by turn on a small repository, the finaliser's stage, card, notification
// and event, a repeated start, cancel, quit and a failing implementer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "core/text.hpp"
#include "engineering/checks/acceptance.hpp"
#include "engineering/codex_review/review.hpp"
#include "engineering/delivery/policy.hpp"
#include "run_fixture.hpp"
#include "support/standin.hpp"

namespace quelt_test {
namespace {

using namespace delivery_fixture;

// Used both as the request's acceptance item and inside the implementer's report, so the two name
// the item in identical text.
const char* kItem = "b.txt 写着 good";

// The raw string is split around kItem to splice the item into the JSON. The result holds no line
// break, because it becomes the argument of one "answer" step and the scenario's steps are
// separated by newlines.
std::string report() {
  return R"({"summary":"写好了","acceptance":[{"item":")" + std::string(kItem) +
         R"(","status":"done","evidence":"grep 通过"}],"out_of_scope":[],"notes":[]})";
}

fs::path fixtures_bin() { return fs::path(QUELT_FIXTURES) / "bin"; }

class DeliveryRun : public DeliveryRunTest {
 protected:
  // Git refuses to commit without an identity, and the auto-commit test ends in a real commit, so
  // a name and email are written into the test's home first. The independent reviewer is installed
  // here and taken out again by the destructor, so it doesn't carry over into later tests.
  DeliveryRun() {
    put_file(home.home() / ".gitconfig", "[user]\n\tname = Quelt Test\n\temail = test@example.invalid\n");
    quelt_lib::engineering::codex_review::install_independent_review();
  }
  ~DeliveryRun() override { quelt_lib::engineering::checks::set_independent_reviewer({}); }

  // The command is a real check on the file: grep -q prints nothing and exits 0 only if b.txt
  // contains "good". That exit code is what the first test looks for in the card's evidence.
  // Scope, command and acceptance item all concern b.txt; tests vary the goal.
  d::Request codex_request(const std::string& goal) const {
    d::Request r;
    r.goal = goal;
    r.scope = {"b.txt"};
    r.commands = {{"grep", "-q", "good", "b.txt"}};
    r.acceptance = {kItem};
    r.codingEngine = "codex";
    r.reviewEngine = "codex";
    return r;
  }

  // As the panel starts it, once the user acknowledged the flag of the grep command.
  quelt_lib::core::Result<d::Task> start(const d::Request& req) {
    // The acknowledgements are taken from the request's own flags, so they match whatever codes it
    // raises and the tests need not spell the codes out.
    std::vector<std::string> acks;
    for (const d::Flag& f : d::request_danger_flags(req)) acks.push_back(f.code);
    return d::confirm_delivery_proposal(delivery_start(), project.string(), project.string(), req, std::nullopt, std::nullopt, acks,
                                        std::nullopt);
  }

  // Counts the headless turns the stand-ins were asked for.
  std::string turn(const std::string& steps) const {
    // Puts two steps before the given ones: echo appends one line to turns.log, and the prompt
    // goes to a file. Logging comes first, so a turn that later fails or hangs is still counted.
    return "run echo turn >> " + (home.root() / "turns.log").string() + "\nstdin " +
           (home.root() / "prompt").string() + "\n" + steps;
  }
  std::string implementer_writes(const std::string& content) const {
    return turn("write b.txt " + content + "\nanswer " + report() + "\n");
  }
  std::string reviewer() const { return turn(R"(answer {"summary":"看过了","findings":[]})" "\n"); }
  size_t turns() const {
    // Each turn leaves one newline in the log, so counting newlines counts turns: an implementer
    // and a reviewer give 2.
    const std::string log = read_bytes(home.root() / "turns.log");
    return static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
  }

  // Members are initialised in declaration order, so scenario must stay above scenarioEnv, which
  // reads it. All three are set before the constructor body runs.
  fs::path scenario = home.root() / "scenario";
  ScopedEnv scenarioEnv{"QUELT_STANDIN_SCENARIO", scenario.string()};
  ScopedEnv path{"PATH", fixtures_bin().string() + ":" + std::getenv("PATH")};
};

TEST_F(DeliveryRun, AStartedTaskRunsToReadyAndARepeatedStartGivesItBack) {
  // The turns are listed in the order they are used: the implementer first, then the reviewer.
  write_scenario(scenario, {implementer_writes("good"), reviewer()});
  auto task = start(codex_request("写好 b.txt"));
  ASSERT_TRUE(task.ok()) << task.error();
  ASSERT_TRUE(wait_finished(task->id));

  const d::Record r = load(task->id);
  EXPECT_EQ(r.task.stage, "ready") << r.task.detail;
  EXPECT_EQ(r.task.repairs, 0);
  EXPECT_TRUE(r.task.durationMs.has_value());
  EXPECT_FALSE(r.task.lastError.has_value());
  ASSERT_TRUE(r.task.worktree.has_value());
  EXPECT_EQ(read_bytes(fs::path(*r.task.worktree) / "b.txt"), "good\n");
  // The work stays in the task's worktree; the user's own checkout must not gain the file.
  EXPECT_FALSE(fs::exists(project / "b.txt"));
  const auto told = stages_told(task->id);
  EXPECT_EQ(told.front(), "queued");
  EXPECT_EQ(told.back(), "ready");
  // The notice is among the finaliser's last steps, after the task left the running table.
  EXPECT_TRUE(wait_for([&] { return !notices().empty(); }));
  ASSERT_EQ(notices().size(), 1u);
  EXPECT_EQ(notices()[0].title, "proj - 自动任务待查看");
  const auto card = cards(task->id);
  ASSERT_EQ(card.size(), 1u);
  // The fallback "?" turns a missing review key into a failed comparison instead of an access to
  // an empty optional.
  EXPECT_EQ(card[0].id, r.review_key.value_or("?"));
  EXPECT_NE(card[0].evidence.find("验收命令 1 · 退出码 0"), std::string::npos) << card[0].evidence;

  // The count is taken before the second start. The identical request must return the same task id
  // at stage "ready", and an unchanged count shows that no further turn was run for it.
  const size_t ran = turns();
  EXPECT_EQ(ran, 2u);
  auto again = start(codex_request("写好 b.txt"));
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->id, task->id);
  EXPECT_EQ(again->stage, "ready");
  EXPECT_FALSE(is_running(task->id));
  EXPECT_EQ(turns(), ran);
}

TEST_F(DeliveryRun, AnAutoCommitTaskCompletesAndNamesItsCommitInTheNoticeAndCard) {
  write_scenario(scenario, {implementer_writes("good"), reviewer()});
  d::Request req = codex_request("提交 b.txt");
  req.autoCommit = true;
  auto task = start(req);
  ASSERT_TRUE(task.ok()) << task.error();
  ASSERT_TRUE(wait_finished(task->id));
  const d::Record r = load(task->id);
  EXPECT_EQ(r.task.stage, "completed") << r.task.detail;
  // A full SHA-1 commit id has 40 hex digits. A missing commit becomes an empty string of size 0
  // and stops the test here, before the optional is dereferenced below. The notice shows the first
  // 8 digits, the card the first 12.
  ASSERT_EQ(r.task.commit.value_or("").size(), 40u);
  ASSERT_EQ(notices().size(), 1u);
  EXPECT_EQ(notices()[0].title, "proj - 自动任务完成");
  EXPECT_EQ(notices()[0].body, "提交 b.txt，已提交 " + r.task.commit->substr(0, 8));
  const auto card = cards(task->id);
  ASSERT_EQ(card.size(), 1u);
  EXPECT_EQ(card[0].id, r.review_key.value_or("?"));
  EXPECT_NE(card[0].evidence.find("本地提交 " + r.task.commit->substr(0, 12)), std::string::npos);
}

TEST_F(DeliveryRun, AFailingImplementerPausesTheTaskWithItsErrorAndRaisesAttention) {
  // 700 characters of three UTF-8 bytes each make 2100 bytes, well over the limit of 500. The
  // limit is checked in characters, not bytes, so multi-byte text is needed to tell the two apart.
  std::string noise;
  for (int i = 0; i < 700; ++i) noise += "错";
  write_scenario(scenario, {turn("err " + noise + "\nexit 3\n")});
  auto task = start(codex_request("写好 b.txt"));
  ASSERT_TRUE(task.ok()) << task.error();
  ASSERT_TRUE(wait_finished(task->id));
  const d::Record r = load(task->id);
  EXPECT_EQ(r.task.stage, "paused");
  ASSERT_TRUE(r.task.lastError.has_value());
  EXPECT_LE(quelt_lib::core::text::char_count(*r.task.lastError), 500u);
  // The detail may go on after the error, but it has to begin with it.
  EXPECT_TRUE(r.task.detail.starts_with(*r.task.lastError));
  ASSERT_EQ(notices().size(), 1u);
  EXPECT_EQ(notices()[0].title, "proj - 自动任务已暂停");
  ASSERT_EQ(cards(task->id).size(), 1u);
  EXPECT_EQ(cards(task->id)[0].stage, "paused");
}

// quit picks the way the run is stopped, and stage is the end stage expected in both the task and
// its card.
struct StopCase {
  const char* name;
  bool quit;
  const char* stage;
};

class DeliveryRunStop : public DeliveryRun, public ::testing::WithParamInterface<StopCase> {};

TEST_P(DeliveryRunStop, AnImplementerStoppedMidTurnEndsTheTaskWithoutANotification) {
  const fs::path pid = home.root() / "implementer.pid";
  write_scenario(scenario, {turn("pid " + pid.string() + "\nhang\n")});
  auto task = start(codex_request("写好 b.txt"));
  ASSERT_TRUE(task.ok()) << task.error();
  // The pid file appears only once the implementer is running, so the stop below lands in the
  // middle of its turn and not before it.
  const pid_t implementer = wait_for_pid_file(pid);
  EXPECT_EQ(load(task->id).task.stage, "coding");
  if (GetParam().quit) {
    d::delivery_stop_all(*delivery);
  } else {
    ASSERT_TRUE(d::cancel_delivery_task(delivery_start(), task->id).ok());
  }
  ASSERT_TRUE(wait_finished(task->id));
  EXPECT_EQ(load(task->id).task.stage, GetParam().stage);
  // The process is polled for up to ten seconds, since it may disappear a little later than the
  // task's own end.
  EXPECT_TRUE(wait_for([&] { return !process_alive(implementer); }, std::chrono::seconds(10)));
  EXPECT_TRUE(notices().empty());
  ASSERT_EQ(cards(task->id).size(), 1u);
  EXPECT_EQ(cards(task->id)[0].stage, GetParam().stage);
}

INSTANTIATE_TEST_SUITE_P(ByWhoStopped, DeliveryRunStop,
                         ::testing::Values(StopCase{"Cancel", false, "canceled"},
                                           StopCase{"Quit", true, "interrupted"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quelt_test
