// Revisions of rejected delivery cards on tasks made by the real runner with the stand-in
// implementer and reviewer in real worktrees: the plan and its token, the refusals, the ready
// and completed shapes, and concurrent starts.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/ids.hpp"
#include "engineering/codex_review/review.hpp"
#include "engineering/checks/acceptance.hpp"
#include "engineering/delivery/run_fixture.hpp"
#include "engineering/delivery/runner.hpp"
#include "engineering/delivery/validation.hpp"
#include "review/inbox.hpp"
#include "review/revision.hpp"
#include "support/standin.hpp"

namespace quelt_test {
namespace {

namespace rv = quelt_lib::review;
namespace evo = quelt_lib::evolution;
namespace eng = quelt_lib::engineering;
namespace qc = quelt_lib::core;
using delivery_fixture::DeliveryRunTest;
namespace d = quelt_lib::engineering::delivery;
namespace fs = std::filesystem;

std::string chomp(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}
std::string error_of(const qc::Status& s) { return s ? "ok" : s.error(); }

// The item repeats the acceptance entry set in finished() word for word, so the report answers
// exactly what the request asks for.
const char* kReport =
    R"({"summary":"写好了","acceptance":[{"item":"b.txt 写着 good","status":"done","evidence":"grep 通过"}],"out_of_scope":[],"notes":[]})";

class Revision : public DeliveryRunTest {
 protected:
  // The git identity lets the runs commit under the temporary home. The runner set below takes
  // over just the tasks that a revision starts; finished() calls run_delivery_task itself and so
  // still goes through the real implementation and review.
  Revision() {
    put_file(home.home() / ".gitconfig", "[user]\n\tname = Quelt Test\n\temail = test@example.invalid\n");
    run.cancel = std::make_shared<std::atomic<bool>>(false);
    run.codexExecutable = (fs::path(QUELT_FIXTURES) / "bin" / "codex").string();
    eng::codex_review::install_independent_review();
    // The revised task's own run is not what these tests look at.
    d::set_delivery_runner([](d::Record& r, const d::RunContext&) -> qc::Status {
      return d::set_task_stage(r, d::stage::kPaused, "测试到此为止");
    });
  }
  // The reviewer is set for the process and not for this object, so it has to be cleared or it
  // would outlive the fixture.
  ~Revision() override { eng::checks::set_independent_reviewer({}); }

  // A task run to ready (or completed) by the runner, with its card written as the finaliser does.
  d::Record finished(const std::string& id, bool autoCommit = false) {
    // The record is created from an empty request that is filled in afterwards. Values that stand
    // in both the request and the task, such as the goal and the engines, therefore have to be set
    // twice to agree.
    d::Record r = d::new_delivery_record(id, project.string(), project, head(), {}, false);
    r.request.goal = "写好 b.txt\n细节见验收条目";
    r.task.goal = r.request.goal;
    r.request.scope = {"b.txt"};
    r.request.acceptance = {"b.txt 写着 good"};
    // grep -q exits with 0 only if b.txt contains good, which the scripted implementer writes.
    r.request.commands = {{"sh", "-c", "grep -q good b.txt"}};
    r.request.autoCommit = autoCommit;
    r.request.codingEngine = "codex";
    r.request.reviewEngine = "codex";
    r.task.codingEngine = r.task.reviewEngine = "codex";
    auto db = d::open_app_delivery_store();
    // The row must exist before the run, because the finished state is read back from the store
    // with load(id).
    auto stmt = db->prepare(d::kInsertTaskIfNewSql);
    stmt->bind(1, id).bind(2, r.task.projectPath).bind(3, "k-" + id).bind(4, d::serialize_delivery_record(r).value());
    EXPECT_TRUE(stmt->run().ok());
    // The first entry plays the implementer, who writes the file and reports; the second plays the
    // reviewer, who has no findings.
    write_scenario(scenario, {"write b.txt good\nanswer " + std::string(kReport) + "\n",
                              R"(answer {"summary":"看过了","findings":[]})" "\n"});
    EXPECT_EQ(error_of(d::run_delivery_task(r, run)), "ok");
    r = load(id);
    // autoCommit chooses between the two shapes under test: without it the task stops at ready,
    // with it the task ends as completed and has a commit.
    EXPECT_EQ(r.task.stage, autoCommit ? "completed" : "ready");
    evo::DeliveryCardInput input{.taskId = id, .stage = r.task.stage, .goal = r.task.goal,
                                 .commit = r.task.commit, .reviewKey = r.review_key,
                                 .projectPath = project.string()};
    auto card = evo::delivery_review_card(input).value();
    auto review = evo::open_review_store();
    EXPECT_TRUE(evo::record_review_episode(*review, key(), card, evo::DeliveryOrigin{id, r.task.stage}).ok());
    return r;
  }

  std::string key() { return evo::review_project_key(*app, project.string()).value(); }
  std::string reject(const d::Record& r, const std::string& reason = "请补上测试") {
    return error_of(rv::decide_review_card(*app, project.string(), *r.review_key, "rejected", reason));
  }
  // The card is addressed by the review key in the record passed in. A test that keeps its old
  // copy can still name the card after a start has cleared the key in the store.
  qc::Result<rv::RevisionPlan> plan(const d::Record& r) { return rv::plan_revision(app, project.string(), *r.review_key); }
  // Success becomes "ok " and the id of the revised task, a refusal its error text, so both can be
  // compared as strings.
  std::string start(const d::Record& r, const std::string& token, std::vector<std::string> acks) {
    auto started = rv::create_revision_task(delivery_start(), project.string(), *r.review_key, token, acks);
    return started.ok() ? "ok " + *started : started.error();
  }
  std::vector<std::string> codes(const rv::RevisionPlan& p) {
    std::vector<std::string> out;
    for (const auto& f : p.flags) out.push_back(f.code);
    return out;
  }
  int64_t dispatch_rows() {
    auto db = d::open_app_delivery_store();
    auto stmt = db->prepare("SELECT count(*) FROM revision_dispatch");
    EXPECT_TRUE(stmt->step().ok());
    return stmt->column_int(0);
  }

  // Must stay above scenarioEnv, which takes its value from this path when the members are
  // initialised.
  fs::path scenario = home.root() / "scenario";
  ScopedEnv scenarioEnv{"QUELT_STANDIN_SCENARIO", scenario.string()};
  // The request check finds the engines as the settings do: on the search path.
  ScopedEnv pathEnv{"PATH", (fs::path(QUELT_FIXTURES) / "bin").string() + ":" + std::getenv("PATH")};
  d::RunContext run;
};

TEST_F(Revision, AReadyTaskGoesBackIntoTheQueueWithTheReasonAfterEveryFlagIsAcknowledged) {
  d::Record r = finished("t1");
  EXPECT_EQ(plan(r).error(), rv::kNotRejectedDelivery);  // still pending
  ASSERT_EQ(reject(r), "ok");

  auto p = plan(r);
  ASSERT_TRUE(p.ok()) << p.error();
  // Taken from the store and not from r, since the token covers the exact text of the stored
  // record.
  const std::string text = d::serialize_delivery_record(load("t1")).value();
  // The token is the SHA-256 of a JSON array of card, reason, head and record text. A change to
  // one of the four gives another token, and a start with the old one is then refused.
  EXPECT_EQ(p->token, qc::sha256_hex(nlohmann::json::array({*r.review_key, "请补上测试", head(), text}).dump()));
  auto shown = rv::revision_plan_json(*p);
  EXPECT_EQ(shown["taskId"], "t1");
  EXPECT_EQ(shown["acceptance"], nlohmann::ordered_json::array({"b.txt 写着 good"}));
  EXPECT_EQ(shown["commands"], nlohmann::ordered_json::parse(R"([["sh","-c","grep -q good b.txt"]])"));
  EXPECT_EQ(shown["newWorktree"], false);
  EXPECT_EQ(shown["base"], head());
  ASSERT_EQ(p->flags.size(), 1u);

  // The token has the right length but is not the one of this plan, so acknowledging the flags
  // does not help.
  EXPECT_EQ(start(r, std::string(64, '0'), codes(*p)), rv::kPlanChanged);
  // Here the token is right and the flag is not acknowledged; the error carries the message of
  // that flag.
  EXPECT_EQ(start(r, p->token, {}), std::string(rv::kAckEachRisk) + p->flags[0].message);
  // Neither refusal may leave a dispatch row or a running task.
  EXPECT_EQ(dispatch_rows(), 0);
  EXPECT_FALSE(is_running("t1"));

  // A ready task is revised in place, so the id that comes back is its own and its worktree is
  // kept.
  ASSERT_EQ(start(r, p->token, codes(*p)), "ok t1");
  ASSERT_TRUE(wait_finished("t1"));
  d::Record revised = load("t1");
  EXPECT_FALSE(revised.review_key);
  EXPECT_FALSE(revised.request.autoCommit);
  EXPECT_EQ(revised.feedback, "人工退回意见（仅限原授权范围）：请补上测试");
  // The reason is used twice: as feedback, and as one more acceptance item behind those already
  // there.
  EXPECT_EQ(revised.request.acceptance, (std::vector<std::string>{"b.txt 写着 good", "修订要求：请补上测试"}));
  EXPECT_EQ(revised.repairs, 0);
  EXPECT_EQ(revised.task.worktree, r.task.worktree);
  EXPECT_EQ(stages_told("t1").front(), "queued");

  const auto cards = rv::review_list(*app, project.string()).value();
  ASSERT_FALSE(cards.empty());
  // Newest cards come first, so back() is the rejected one even if others have been added since.
  EXPECT_EQ(cards.back().revisionTask, "t1");
  // The card no longer names a task that carries it.
  EXPECT_EQ(plan(r).error(), rv::kReviewStale);
  EXPECT_EQ(dispatch_rows(), 1);
}

TEST_F(Revision, ACompletedTaskGetsANewTaskOnItsReviewedCommit) {
  d::Record r = finished("t2", true);
  ASSERT_EQ(reject(r), "ok");
  // An uncommitted change in its worktree blocks the revision.
  put_file(fs::path(*r.task.worktree) / "stray.txt", "x\n");
  EXPECT_EQ(plan(r).error(), rv::kExtraChanges);
  fs::remove(fs::path(*r.task.worktree) / "stray.txt");

  auto p = plan(r);
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_TRUE(p->newWorktree);
  // The base is the commit that was reviewed, whereas the ready task above was planned on the head
  // of the project.
  EXPECT_EQ(p->base, *r.task.commit);
  const std::string before = d::serialize_delivery_record(load("t2")).value();
  const std::string started = start(r, p->token, codes(*p));
  ASSERT_TRUE(started.starts_with("ok ")) << started;
  // Cuts off the three characters of "ok " and leaves the id of the new task.
  const std::string id = started.substr(3);
  EXPECT_NE(id, "t2");
  ASSERT_TRUE(wait_finished(id));

  d::Record old = load("t2");
  EXPECT_FALSE(old.review_key);
  // With the old key put back, the text must equal the one from before the start. That proves that
  // clearing the key is the only change made to the old task.
  old.review_key = r.review_key;
  EXPECT_EQ(d::serialize_delivery_record(old).value(), before);
  d::Record fresh = load(id);
  // The new task takes the old worktree as its source, not the project folder.
  EXPECT_EQ(fresh.source, fs::path(*r.task.worktree));
  EXPECT_EQ(fresh.base, *r.task.commit);
  // The key is built from the token, so two starts from the same plan would ask for the same
  // request key.
  EXPECT_EQ(d::delivery_request_key(id).value(), "revision:" + p->token);
  EXPECT_EQ(fresh.request.acceptance.back(), "修订要求：请补上测试");
}

TEST_F(Revision, AChangedWorktreeAndTheItemLimitAreRefused) {
  d::Record r = finished("t3");
  ASSERT_EQ(reject(r), "ok");
  const fs::path wt = *r.task.worktree;
  put_file(wt / "b.txt", "touched\n");
  EXPECT_EQ(plan(r).error(), rv::kTreeChanged);
  // Writing the reviewed content back is enough for the plan below to pass, so the check goes by
  // content and not by file time.
  put_file(wt / "b.txt", "good\n");

  // 50 items pass the plan; the revision's own item makes 51 at the start.
  d::Record full = load("t3");
  full.request.acceptance.assign(50, "条目");
  // Saved before the plan is made, so the token covers the 50 items. Saved later, it would make
  // the start fail on a changed plan and never reach the limit.
  ASSERT_TRUE(d::write_delivery_record(full).ok());
  auto p = plan(r);
  ASSERT_TRUE(p.ok()) << p.error();
  // The plan accepts 50 items, but the start adds the revision's own, and 50 + 1 is over the
  // limit. Nothing may be dispatched by then.
  EXPECT_EQ(start(r, p->token, codes(*p)), d::kAcceptanceLimits);
  EXPECT_EQ(dispatch_rows(), 0);
  EXPECT_FALSE(is_running("t3"));
}

TEST_F(Revision, TwoStartsAtOnceLeaveExactlyOneRevision) {
  // A completed task is used because its revision is a new task, so a second successful start
  // would show up as an extra row.
  d::Record r = finished("t4", true);
  ASSERT_EQ(reject(r), "ok");
  auto p = plan(r);
  ASSERT_TRUE(p.ok()) << p.error();
  std::vector<std::string> results(2);
  std::thread a([&] { results[0] = start(r, p->token, codes(*p)); });
  std::thread b([&] { results[1] = start(r, p->token, codes(*p)); });
  a.join();
  b.join();
  int ok = 0;
  for (const std::string& res : results) {
    if (res.starts_with("ok ")) {
      ++ok;
      // The winner's task runs in the background and has to end before the fixture is taken down.
      ASSERT_TRUE(wait_finished(res.substr(3)));
    }
  }
  // The loser's error is not fixed, since it depends on how far the winner has got; both results
  // are printed on failure.
  EXPECT_EQ(ok, 1) << results[0] << " / " << results[1];
  EXPECT_EQ(dispatch_rows(), 1);
  auto db = d::open_app_delivery_store();
  // The original task has the key k-t4 and is not counted.
  auto stmt = db->prepare("SELECT count(*) FROM tasks WHERE request_key LIKE 'revision:%'");
  ASSERT_TRUE(stmt->step().ok());
  EXPECT_EQ(stmt->column_int(0), 1);
}

}  // namespace
}  // namespace quelt_test
