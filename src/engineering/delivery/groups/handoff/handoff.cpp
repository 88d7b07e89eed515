/*
 * Builds a group node's starting tree out of its predecessors' reviewed changes. The target must
 * be unchanged; its predecessors are then loaded in dependency order, verified, and merged one
 * after another into its index and files, each merge starting from the tree the previous one
 * wrote. The last tree is saved as the step's input, which also marks the hand-off as done and is
 * the baseline named in the prompt note. The run slot at the end is separate: a single permit with
 * a wait that can be canceled.
 */
#include "engineering/delivery/groups/handoff/handoff.hpp"

#include <chrono>
#include <utility>

#include "core/sqlite.hpp"
#include "core/text.hpp"
#include "engineering/common/git_text.hpp"
#include "engineering/common/version_proof.hpp"
#include "engineering/delivery/groups/store.hpp"
#include "engineering/delivery/groups/validation.hpp"
#include "engineering/delivery/store.hpp"
#include "engineering/delivery/task_checks.hpp"
#include "engineering/delivery/validation.hpp"
#include "gitdiff/git.hpp"

namespace quelt_lib::engineering::delivery {

namespace fs = std::filesystem;

namespace {

std::string node_number(uint64_t position) { return "任务 " + std::to_string(position); }

// Why one predecessor's worktree can no longer hand its reviewed change on; none when it can.
core::Status predecessor_reason(const Record& predecessor) {
  if (!predecessor.task.worktree) return core::fail(kPredecessorNoWorktree);
  core::Result<fs::path> worktree = gitdiff::canonical_work_dir(*predecessor.task.worktree);
  QUELT_RETURN_IF_ERROR(worktree);
  if (core::Status s = check_task_branch(*worktree, predecessor); !s) return s;
  QUELT_TRY(check_source_base(*worktree, predecessor.base));
  if (!predecessor.dag) return core::fail(kPredecessorNoReviewedDag);
  // An empty verified version gets the same answer as a mismatch, so a step without a recorded
  // version is not handed on.
  if (predecessor.dag->verified.empty()) return core::fail(kPredecessorEdited);
  core::Result<std::string> version = worktree_version_proof(*worktree);
  QUELT_RETURN_IF_ERROR(version);
  if (*version != predecessor.dag->verified) return core::fail(kPredecessorEdited);
  return {};
}

}  // namespace

core::Status hand_off_predecessors(Record& record, const fs::path& worktree, const CancelFlag& cancel) {
  if (!record.dag) return {};
  // A filled input means the hand-off was already completed, so a second call is refused instead
  // of merging the same changes twice.
  if (!record.dag->input.empty()) return core::fail(kHandoffTargetChanged);
  core::Result<PathSet> changed = task_changed_paths(worktree);
  QUELT_RETURN_IF_ERROR(changed);
  if (!changed->empty()) return core::fail(kHandoffTargetChanged);
  // The index tree before any merge. A node without dependencies gets exactly this tree as its
  // input.
  core::Result<std::string> tree = git_write_tree(worktree);
  QUELT_RETURN_IF_ERROR(tree);

  if (!record.dag->dependencies.empty()) {
    if (core::Status s = set_task_stage(record, stage::kQueued, kHandoffDetail); !s) return s;
    core::Result<std::vector<PredecessorEntry>> entries = load_predecessors(record);
    QUELT_RETURN_IF_ERROR(entries);
    // All predecessors are verified before the first merge, so one that went stale is found while
    // the target is still untouched.
    if (core::Status s = verify_predecessors(*entries, cancel); !s) return s;
    for (const PredecessorEntry& entry : *entries) {
      if (core::Status s = canceled_error(cancel); !s) return s;
      if (!entry.record.dag) return core::fail(kPredecessorNoDag);
      // The tree is carried along: with predecessors 1 and 2, the change of 2 is merged onto the
      // tree that 1 produced, not onto the starting tree.
      core::Result<std::string> merged = merge_predecessor_tree(worktree, *tree, *entry.record.dag);
      if (!merged) return core::fail(wrap_predecessor_error(entry.position, merged.error()));
      tree = std::move(merged);
    }
    // Each merge updates index and files together, so an unstaged path here means something else
    // wrote to the worktree in the meantime. Branch and base are checked again for the same
    // reason.
    core::Result<PathSet> unstaged = worktree_unstaged_paths(worktree);
    QUELT_RETURN_IF_ERROR(unstaged);
    if (!unstaged->empty()) return core::fail(kTargetChangedDuringHandoff);
    if (core::Status s = check_task_branch(worktree, record); !s) return s;
    QUELT_TRY(check_source_base(worktree, record.base));
  }

  record.dag->input = *tree;
  if (core::Status saved = write_delivery_record(record); !saved) {
    // After a failed save the record in memory must not claim a hand-off the store does not have,
    // so the input goes back to empty.
    record.dag->input.clear();
    return saved;
  }
  return {};
}

core::Result<std::vector<PredecessorEntry>> load_predecessors(const Record& record) {
  core::Result<core::sqlite::Db> db = open_app_delivery_store();
  QUELT_RETURN_IF_ERROR(db);
  // Only reads: one snapshot of the group and its attempts.
  core::Result<core::sqlite::Transaction> tx =
      core::sqlite::Transaction::begin(*db, core::sqlite::Transaction::Mode::Deferred);
  QUELT_RETURN_IF_ERROR(tx);
  if (!record.group_id) return core::fail(kNoGroup);
  core::Result<groups::DeliveryGroup> group = groups::load_delivery_group(*db, *record.group_id);
  QUELT_RETURN_IF_ERROR(group);

  std::optional<uint64_t> self;
  groups::Dependencies dependencies;
  for (size_t i = 0; i < group->nodes.size(); ++i) {
    const groups::GroupNode& node = group->nodes[i];
    dependencies.push_back(node.dependencies);
    // Only a node's last attempt counts. Once a node has a second attempt, a record of its first
    // matches nothing here and ends as stale.
    if (!node.attempts.empty() && node.attempts.back().id == record.task.id) self = i;
  }
  if (!self) return core::fail(kAttemptStale);
  core::Result<std::vector<uint64_t>> order =
      groups::check_dependency_graph(dependencies, group->nodes.size(), *self);
  QUELT_RETURN_IF_ERROR(order);

  std::vector<PredecessorEntry> entries;
  // Positions in the graph start at 0, while messages and entries carry position + 1: index 0 is
  // shown as node 1.
  for (uint64_t position : *order) {
    const groups::GroupNode& node = group->nodes[position];
    if (node.attempts.empty()) return core::fail(kPredecessorMissing);
    const Task& latest = node.attempts.back();
    // The base must match as well as the stage, because a change reviewed on another commit does
    // not fit this node's tree. The presence test has to stay ahead of the dereference.
    if (latest.stage != stage::kReady || !latest.base || *latest.base != record.base) {
      return core::fail(node_number(position + 1) + " 未通过或基线不一致");
    }
    core::Result<Record> predecessor = groups::read_delivery_task(*db, latest.id);
    QUELT_RETURN_IF_ERROR(predecessor);
    entries.push_back({position + 1, std::move(*predecessor)});
  }
  return entries;
}

core::Status verify_predecessors(const std::vector<PredecessorEntry>& entries, const CancelFlag& cancel) {
  for (const PredecessorEntry& entry : entries) {
    if (core::Status s = canceled_error(cancel); !s) return s;
    if (core::Status reason = predecessor_reason(entry.record); !reason) {
      return core::fail(node_number(entry.position) + " 交接失效：" + reason.error());
    }
  }
  return {};
}

core::Result<std::string> merge_predecessor_tree(const fs::path& worktree, const std::string& current,
                                                 const Step& predecessor) {
  // The merge base is the predecessor's input, our side is the current tree and their side is its
  // output. A file equal in input and current takes the output's version, and one changed only in
  // current stays. One changed differently on both sides needs a content merge, which --trivial
  // makes git refuse. --aggressive also settles simple cases such as a file deleted on one side
  // and unchanged on the other.
  core::Result<std::string> merged = git_text(
      worktree, {"read-tree", "-m", "-u", "--trivial", "--aggressive", predecessor.input, current, predecessor.output});
  QUELT_RETURN_IF_ERROR(merged);
  core::Result<std::string> unmerged = git_text(worktree, {"ls-files", "--unmerged", "-z"});
  QUELT_RETURN_IF_ERROR(unmerged);
  if (!unmerged->empty()) return core::fail(kUnmergedFiles);
  return git_write_tree(worktree);
}

std::string wrap_predecessor_error(uint64_t position, const std::string& error) {
  return node_number(position) + " 交接冲突或交接树不可用：" + error;
}

core::Result<std::string> git_write_tree(const fs::path& worktree) {
  core::Result<std::string> tree = git_text(worktree, {"write-tree"});
  if (!tree) return tree;
  // Git ends the id with a newline, which must go because the id is compared, stored and passed
  // back to git as an argument.
  return std::string(core::text::trim(*tree));
}

std::optional<std::string> handoff_prompt_note(const std::optional<Step>& step) {
  if (!step) return std::nullopt;
  if (step->dependencies.empty()) return std::string();
  return "\n【前置任务交接】暂存区包含已审核的前置改动，输入树为 " + step->input +
         "。请保留暂存区，以该树为基准核对本次增量及未跟踪文件，只在本任务允许范围内工作。";
}

RunSlot& run_slot() {
  static RunSlot slot(1);
  return slot;
}

core::Result<RunSlotPermit> wait_run_slot(const CancelFlag& cancel, RunSlot& slot) {
  for (;;) {
    // The flag is read before each try, so a permit is not taken once cancellation is seen, and
    // the timed wait bounds the delay to about 150 ms. A null flag makes the wait uncancelable.
    if (cancel && cancel->load(std::memory_order_acquire)) return core::fail(kRunCanceled);
    if (slot.try_acquire_for(std::chrono::milliseconds(150))) return RunSlotPermit(slot);
  }
}

}  // namespace quelt_lib::engineering::delivery
