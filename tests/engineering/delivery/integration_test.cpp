// A group's integration node on a real repository: the combined, staged predecessor changes
// checked by the node's commands under the acceptance slot, every way the result is voided, and
// cancels while waiting and while the commands run.
#include "engineering/delivery/integration.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

#include "groups/group_repo.hpp"

namespace quelt_test {
namespace {

using namespace group_repo;
using namespace std::chrono_literals;
using Commands = std::vector<std::vector<std::string>>;

// Runs integration nodes against real worktrees and a real store. prepared() brings a node to the
// point just before its run, and run() reduces the outcome to "ok" or the error text.
class Integration : public GroupRepo {
 protected:
  // Two ready nodes and the integration node after them, handed off.
  d::Record prepared(const Commands& commands) {
    d::Record one = add_attempt(0, {});
    d::Record two = add_attempt(1, {});
    make_ready(one, {{"p0/x.txt", "x\n"}});
    make_ready(two, {{"p1/y.txt", "y\n"}});
    // Copies for the cases that touch a predecessor's worktree after the handoff. Each call to
    // prepared() replaces them, so they belong to the latest group only.
    predecessors = {one, two};
    d::Record node = add_attempt(2, {0, 1}, 1, {"p0/", "p1/"}, true);
    // Goal and commands are set on this record only after the attempt was added, so the caller
    // must pass the returned record to run() instead of reading the stored one.
    node.request.goal = "集成验收";
    node.request.commands = commands;
    // The handoff stages both predecessors' changes in the node's worktree and leaves the
    // resulting tree in dag->input. The run later compares the worktree with that state.
    EXPECT_EQ(error_of(d::hand_off_predecessors(node, worktree(node), nullptr)), "ok");
    return node;
  }

  // The default argument is evaluated anew for each call, so runs without an explicit flag do not
  // share one and cannot cancel each other.
  std::string run(d::Record& node, d::CancelFlag cancel = std::make_shared<std::atomic<bool>>(false)) {
    d::RunContext context;
    context.cancel = std::move(cancel);
    return error_of(d::run_integration_node(node, worktree(node), context));
  }

  static std::string read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::vector<d::Record> predecessors;
};

TEST_F(Integration, PassMarksIntegratedAndCommitsNothing) {
  d::Record node = prepared({{"test", "-f", "p0/x.txt"}, {"test", "-f", "p1/y.txt"}});
  const std::string refs = all_refs();
  // Copied before the run, because run() takes the record by reference and could change it.
  const std::string input = node.dag->input;

  ASSERT_EQ(run(node), "ok");
  // Computed after the run from the worktree as it stands. Equality with the stored verified value
  // shows that the proof describes exactly the state that is left behind.
  auto version = d::worktree_version_proof(worktree(node));
  ASSERT_TRUE(version.ok());
  d::Record saved = stored(node.task.id);
  EXPECT_EQ(saved.task.stage, d::stage::kIntegrated);
  EXPECT_EQ(saved.task.detail, "集成验收通过，改动保留在独立工作树，未提交或合并");
  EXPECT_EQ(saved.dag->verified, *version);
  EXPECT_EQ(saved.dag->input, input);
  EXPECT_TRUE(saved.task.verification.has_value());
  // Together these three checks show that passing has no effect on history: no ref moved or
  // appeared, the node's index still writes the handed-off tree, and the main work tree has no
  // changes.
  EXPECT_EQ(all_refs(), refs);
  EXPECT_EQ(trimmed(git(worktree(node), {"write-tree"})), input);
  EXPECT_EQ(git(repo, {"status", "--porcelain"}), "");
}

TEST_F(Integration, VoidedRunsTable) {
  // Rows whose command is touch must be refused before any command starts, and the missing marker
  // proves it. It lies outside the worktrees, so creating it would not itself count as a change.
  const fs::path marker = root / "marker";
  const fs::path other = root / "other.txt";
  put_file(other, "other\n");
  struct Case {
    const char* what;
    Commands commands;
    std::function<void(d::Record&)> arrange;
    std::vector<std::string> want;  // any of these, as the start of the error
  };
  // The first two rows and the last change files before the run and must stop it early. The others
  // do their damage through the command itself, so it has to be noticed afterwards. Copying over
  // p0/x.txt accepts two messages, as either the changed version or the failed acceptance may be
  // reported.
  const std::vector<Case> cases = {
      {"untracked file after the handoff",
       {{"touch", marker.string()}},
       [&](d::Record& n) { put_file(worktree(n) / "p0/extra.txt", "e"); },
       {"组合工作树已变化，已停止验收"}},
      {"unstaged edit after the handoff",
       {{"touch", marker.string()}},
       [&](d::Record& n) { put_file(worktree(n) / "p1/y.txt", "edited\n"); },
       {"组合工作树已变化，已停止验收"}},
      {"file edited while the commands run",
       {{"cp", other.string(), "p0/x.txt"}},
       [](d::Record&) {},
       {"集成版本已改变，结果作废", "集成验收未通过："}},
      {"source moved off its base",
       {{"git", "-C", repo.string(), "-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit", "-q",
         "--allow-empty", "-m", "moved"}},
       [](d::Record&) {},
       {d::kBaseMoved}},
      {"a failing command", {{"false"}}, [](d::Record&) {}, {"集成验收未通过："}},
      {"a predecessor edited", {{"touch", marker.string()}},
       [&](d::Record&) { put_file(worktree(predecessors[0]) / "p0/x.txt", "later\n"); },
       {"任务 1 交接失效：前置工作树与审核版本不同，请核对改动"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // A new group per row, so worktrees and records left by a voided run are not picked up by the
    // next one.
    add_group("g" + std::to_string(i));
    d::Record node = prepared(c.commands);
    // Taken after prepared(), so that refs created while the group is set up do not count as
    // changes made by the run.
    const std::string before = git(repo, {"for-each-ref", "--format=%(refname) %(objectname)"});
    c.arrange(node);
    const std::string got = run(node);
    bool matched = false;
    for (const std::string& want : c.want) matched = matched || got.starts_with(want);
    EXPECT_TRUE(matched) << c.what << ": " << got;
    EXPECT_FALSE(fs::exists(marker)) << c.what;
    EXPECT_NE(stored(node.task.id).task.stage, d::stage::kIntegrated) << c.what;
    if (std::string(c.what) == "source moved off its base") {
      // The command moved the source repository's own HEAD. Without going back to base, the rows
      // that follow would start from a different commit.
      git(repo, {"reset", "-q", "--hard", base});  // the command itself committed
    } else {
      EXPECT_EQ(git(repo, {"for-each-ref", "--format=%(refname) %(objectname)"}), before) << c.what;
    }
  }
}

// The sleep between the two lines makes an overlap visible: two runs at once would log start twice
// in a row. Either run may come first, since both write the same lines.
TEST_F(Integration, RunsNeverOverlapAndCancelWhileWaitingAnswers) {
  const fs::path log = root / "slot.log";
  const std::string step = "echo start >> '" + log.string() + "'; sleep 0.4; echo end >> '" + log.string() + "'";
  d::Record first = prepared({{"sh", "-c", step}});
  add_group("second");
  d::Record second = prepared({{"sh", "-c", step}});

  auto a = std::async(std::launch::async, [&] { return run(first); });
  auto b = std::async(std::launch::async, [&] { return run(second); });
  EXPECT_EQ(a.get(), "ok");
  EXPECT_EQ(b.get(), "ok");
  EXPECT_EQ(read(log), "start\nend\nstart\nend\n");

  add_group("third");
  d::Record third = prepared({{"touch", (root / "never").string()}});
  // The test takes the slot itself and keeps it until it ends, so the third run cannot get past
  // waiting.
  auto held = d::wait_run_slot(std::make_shared<std::atomic<bool>>(false));
  ASSERT_TRUE(held.ok());
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto waiting = std::async(std::launch::async, [&] { return run(third, cancel); });
  // Polls for up to two seconds until the stored detail says that the run is waiting. Cancelling
  // earlier could hit a step before the wait and test something else.
  for (int i = 0; i < 100 && stored(third.task.id).task.detail != "等待集成验收名额"; ++i) std::this_thread::sleep_for(20ms);
  // The slot is still held, so a run that finished within these 300 ms would have gone ahead
  // without it.
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  cancel->store(true);
  EXPECT_EQ(waiting.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), d::kRunCanceled);
  EXPECT_FALSE(fs::exists(root / "never"));
}

// The command sleeps for 30 seconds but the result is awaited for only 20, so a run that merely
// let the command finish would fail here.
TEST_F(Integration, CancelWhileTheCommandsRunEndsItCanceled) {
  const fs::path started = root / "started";
  d::Record node = prepared({{"sh", "-c", "touch '" + started.string() + "'; sleep 30"}});
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto running = std::async(std::launch::async, [&] { return run(node, cancel); });
  // Waits up to ten seconds for the file that the command creates first. Only then is the cancel
  // certain to arrive while a command is running.
  for (int i = 0; i < 500 && !fs::exists(started); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(started));
  cancel->store(true);
  ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(running.get(), d::kRunCanceled);
  EXPECT_NE(stored(node.task.id).task.stage, d::stage::kIntegrated);
}

}  // namespace
}  // namespace quelt_test
