// A group node's start from its predecessors' reviewed changes, on a real repository with linked
// worktrees: staging, the post-order merge of a diamond, the clean start without dependencies,
// every refusal, and the acceptance slot.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "../group_repo.hpp"

namespace quelt_test {
namespace {

using namespace group_repo;
using namespace std::chrono_literals;

// Builds small node graphs by hand and checks what hand_off_predecessors() does to a node's
// worktree, index and record. A test adds the attempts, calls make_ready() on the predecessors and
// then hands off the node under test. make_ready() itself hands off whatever its node depends on,
// so predecessors must be made ready in dependency order. The call changes both the record in
// memory and the stored one, so the tests compare both. The run slot test at the end stands alone
// and needs no repository.
class Handoff : public GroupRepo {};

TEST_F(Handoff, OneReadyPredecessorIsStagedInIndexAndWorktree) {
  // The default scope of node 0 is p0/ alone; a.txt is added so that the change reaches outside
  // that folder.
  d::Record first = add_attempt(0, {}, 1, {"p0/", "a.txt"});
  d::Record second = add_attempt(1, {0});
  make_ready(first, {{"p0/new.txt", "new\n"}, {"a.txt", "changed\n"}});

  const fs::path wt = worktree(second);
  ASSERT_EQ(error_of(d::hand_off_predecessors(second, wt, nullptr)), "ok");
  EXPECT_EQ(staged_names(wt), "a.txt\np0/new.txt\n");
  // A path after a colon names the copy in the index, not the file in the worktree.
  EXPECT_EQ(git(wt, {"show", ":p0/new.txt"}), "new\n");
  auto unstaged = d::worktree_unstaged_paths(wt);
  ASSERT_TRUE(unstaged.ok());
  // With no unstaged path left, the files on disk match the index, so the change has arrived in
  // both.
  EXPECT_TRUE(unstaged->empty());
  // With one predecessor there is nothing to merge, so its output tree becomes the input as it is,
  // and writing a tree from the index gives the same id.
  EXPECT_EQ(second.dag->input, first.dag->output);
  EXPECT_EQ(second.dag->input, trimmed(git(wt, {"write-tree"})));

  d::Record saved = stored(second.task.id);
  ASSERT_TRUE(saved.dag);
  EXPECT_EQ(saved.dag->input, second.dag->input);
  EXPECT_EQ(saved.task.stage, d::stage::kQueued);
  EXPECT_EQ(saved.task.detail, d::kHandoffDetail);
  // HEAD still stands at the base, so the change was staged and not committed.
  EXPECT_EQ(trimmed(git(wt, {"rev-parse", "HEAD"})), base);
}

TEST_F(Handoff, DiamondMergesInPostOrderApplyingTheSharedChangeOnce) {
  d::Record one = add_attempt(0, {}, 1, {"a.txt"});
  d::Record two = add_attempt(1, {0});
  d::Record three = add_attempt(2, {0});
  // Positions count from 0, so {2, 1} means the third node and then the second. The walk goes to
  // the third node's own dependency first and lists 1, then 3, then 2, whose dependency is already
  // listed.
  d::Record four = add_attempt(3, {2, 1});
  // Has to come first, because making the other two ready takes over this change.
  make_ready(one, {{"a.txt", "one\nfrom one\n"}});
  make_ready(two, {{"p1/two.txt", "2\n"}});
  make_ready(three, {{"p2/three.txt", "3\n"}});

  auto entries = d::load_predecessors(four);
  ASSERT_TRUE(entries.ok()) << error_of(entries);
  std::vector<uint64_t> positions;
  for (const d::PredecessorEntry& e : *entries) positions.push_back(e.position);
  EXPECT_EQ(positions, (std::vector<uint64_t>{1, 3, 2}));  // dependency list order: 3 before 2

  const fs::path wt = worktree(four);
  ASSERT_EQ(error_of(d::hand_off_predecessors(four, wt, nullptr)), "ok");
  EXPECT_EQ(staged_names(wt), "a.txt\np1/two.txt\np2/three.txt\n");
  EXPECT_EQ(git(wt, {"show", ":a.txt"}), "one\nfrom one\n");
}

TEST_F(Handoff, NodeWithoutDependenciesKeepsItsCleanTree) {
  d::Record only = add_attempt(0, {});
  save(only, d::stage::kQueued);
  // A recognisable text, to show that a start without predecessors leaves the detail alone instead
  // of writing the handoff text.
  only.task.detail = "前一个说明";
  ASSERT_EQ(error_of(d::write_delivery_record(only)), "ok");

  ASSERT_EQ(error_of(d::hand_off_predecessors(only, worktree(only), nullptr)), "ok");
  // Without predecessors the input is the tree of the base commit itself.
  EXPECT_EQ(only.dag->input, trimmed(git(repo, {"rev-parse", "HEAD^{tree}"})));
  d::Record saved = stored(only.task.id);
  EXPECT_EQ(saved.task.detail, "前一个说明");
  EXPECT_EQ(saved.dag->input, only.dag->input);
  EXPECT_EQ(staged_names(worktree(only)), "");

  // The folder does not exist, so success shows that a record without a step is passed over before
  // the worktree is looked at.
  d::Record plain;  // not a group node: nothing to do
  EXPECT_EQ(error_of(d::hand_off_predecessors(plain, root / "nowhere", nullptr)), "ok");
}

TEST_F(Handoff, ConflictingPredecessorsFailOnTheSecondAndKeepThePartialMerge) {
  // Validation would keep these unordered scopes apart; the store is written by hand.
  d::Record one = add_attempt(0, {}, 1, {"a.txt"});
  // Both nodes write a.txt from the same base and neither depends on the other, so the second
  // change cannot be laid over the first.
  d::Record two = add_attempt(1, {}, 1, {"a.txt"});
  d::Record three = add_attempt(2, {0, 1});
  make_ready(one, {{"a.txt", "left\n"}});
  make_ready(two, {{"a.txt", "right\n"}});

  const fs::path wt = worktree(three);
  // A change that needs a file-level merge is refused by the trivial three-way merge itself.
  const std::string got = error_of(d::hand_off_predecessors(three, wt, nullptr));
  EXPECT_TRUE(got.starts_with("任务 2 交接冲突或交接树不可用：")) << got;
  // The input stays empty in memory and in the store, so a half-finished merge is not recorded as
  // handed off.
  EXPECT_TRUE(three.dag->input.empty());
  EXPECT_TRUE(stored(three.task.id).dag->input.empty());
  EXPECT_EQ(git(wt, {"show", ":a.txt"}), "left\n");  // the first merge stays
  // The first merge is still staged, so the worktree is no longer clean and a second try is
  // refused before any merging.
  EXPECT_EQ(error_of(d::hand_off_predecessors(three, wt, nullptr)), d::kHandoffTargetChanged);
}

TEST_F(Handoff, RefusalsTable) {
  d::Record one = add_attempt(0, {});
  d::Record two = add_attempt(1, {0});
  make_ready(one, {{"p0/x.txt", "x\n"}});

  // `want` is the start of the error. `undo` must put back what `arrange` did on disk, because the
  // cases share the same worktrees and run one after another.
  struct Case {
    const char* what;
    std::function<void(d::Record& node)> arrange;
    std::string want;
    std::function<void(d::Record& node)> undo;
  };
  // The message numbers tasks from 1, so position 0 reads 任务 1.
  const std::string pred = "任务 1 交接失效：";
  const std::vector<Case> cases = {
      {"an untracked file in the node worktree",
       [&](d::Record& n) { put_file(worktree(n) / "stray.txt", "s"); }, d::kHandoffTargetChanged,
       [&](d::Record& n) { fs::remove(worktree(n) / "stray.txt"); }},
      {"a staged file in the node worktree",
       [&](d::Record& n) {
         put_file(worktree(n) / "a.txt", "edited\n");
         git(worktree(n), {"add", "a.txt"});
       },
       d::kHandoffTargetChanged, [&](d::Record& n) { git(worktree(n), {"reset", "-q", "--hard"}); }},
      {"an attempt already handed off", [](d::Record& n) { n.dag->input = "abc"; }, d::kHandoffTargetChanged,
       [](d::Record& n) { n.dag->input.clear(); }},
      {"the predecessor edited after its review", [&](d::Record&) { put_file(worktree(one) / "p0/x.txt", "y\n"); },
       pred + d::kPredecessorEdited, [&](d::Record&) { put_file(worktree(one) / "p0/x.txt", "x\n"); }},
      {"the predecessor's worktree gone",
       [&](d::Record&) { fs::rename(worktree(one), root / "moved"); }, pred,
       [&](d::Record&) { fs::rename(root / "moved", worktree(one)); }},
      {"the predecessor on another branch", [&](d::Record&) { git(worktree(one), {"checkout", "-q", "-b", "side"}); },
       pred + d::kBranchChanged,
       [&](d::Record&) { git(worktree(one), {"checkout", "-q", d::task_branch(one)}); }},
      {"a commit on the predecessor's branch",
       [&](d::Record&) {
         // The undo for this commit is a soft reset, which moves only the branch back and leaves
         // the index and the files as they are.
         git(worktree(one), {"-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit", "-q", "--allow-empty",
                             "-m", "beyond the base"});
       },
       pred + d::kBaseMoved, [&](d::Record&) { git(worktree(one), {"reset", "-q", "--soft", "HEAD~1"}); }},
      {"no group", [](d::Record& n) { n.group_id.reset(); }, d::kNoGroup, [&](d::Record& n) { n.group_id = group; }},
      {"a cancelled run", [](d::Record&) {}, d::kRunCanceled, [](d::Record&) {}},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so changes to the input or the group id in memory do not reach
    // the next one.
    d::Record node = two;
    c.arrange(node);
    // The flag is set from the case's label, so renaming that label would leave the case without
    // its cancel.
    auto cancel = std::make_shared<std::atomic<bool>>(std::string(c.what) == "a cancelled run");
    const std::string got = error_of(d::hand_off_predecessors(node, worktree(node), cancel));
    EXPECT_TRUE(got.starts_with(c.want)) << c.what << ": " << got;
    EXPECT_NE(got, "ok") << c.what;
    c.undo(node);
  }

  // A retried predecessor whose new attempt still runs, then an attempt that is not the latest.
  d::Record retry = add_attempt(0, {}, 2);
  // The newest attempt decides: the first one is still ready, but the node now counts as not
  // passed.
  save(retry, d::stage::kCoding);
  EXPECT_EQ(error_of(d::hand_off_predecessors(two, worktree(two), nullptr)), "任务 1 未通过或基线不一致");
  add_attempt(1, {0}, 2);
  // `two` is now the older attempt of its own node, and that is reported although its predecessor
  // is still not ready.
  EXPECT_EQ(error_of(d::hand_off_predecessors(two, worktree(two), nullptr)), d::kAttemptStale);
}

TEST_F(Handoff, PromptNoteOnlyForNodesWithDependencies) {
  // No step gives no note at all, while a step without dependencies gives an empty one.
  EXPECT_FALSE(d::handoff_prompt_note(std::nullopt));
  EXPECT_EQ(d::handoff_prompt_note(d::Step{}), "");
  d::Step step;
  step.dependencies = {0};
  step.input = "tree1";
  EXPECT_EQ(d::handoff_prompt_note(step),
            "\n【前置任务交接】暂存区包含已审核的前置改动，输入树为 tree1。请保留暂存区，以该树为基准核对本次增量及未跟踪"
            "文件，只在本任务允许范围内工作。");
}

TEST(RunSlot, HeldPermitMakesOthersWaitAndCancelEndsTheWait) {
  d::RunSlot slot(1);
  auto idle = std::make_shared<std::atomic<bool>>(false);
  // This flag stays false, so a wait that uses it can end only by getting the permit.
  auto held = d::wait_run_slot(idle, slot);
  ASSERT_TRUE(held.ok());

  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto waiting = std::async(std::launch::async, [&] { return d::wait_run_slot(cancel, slot); });
  // The only permit is held, so still waiting after 400 ms is the expected result here.
  EXPECT_EQ(waiting.wait_for(400ms), std::future_status::timeout);
  const auto set = std::chrono::steady_clock::now();
  cancel->store(true);
  auto answer = waiting.get();
  // The waiter has to notice the flag by itself, as no permit is given back during this time.
  EXPECT_LT(std::chrono::steady_clock::now() - set, 2s);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), d::kRunCanceled);

  held->release();  // given back: the next waiter gets it
  auto next = d::wait_run_slot(idle, slot);
  EXPECT_TRUE(next.ok());
  {
    // `next` still exists after the move, so the permit taken below shows that the new owner gave
    // it back.
    d::RunSlotPermit moved = std::move(*next);
  }  // an owner going out of scope gives it back too
  // Takes the permit without an owner object, so it has to be released by hand.
  EXPECT_TRUE(slot.try_acquire());
  slot.release();
}

}  // namespace
}  // namespace quelt_test
