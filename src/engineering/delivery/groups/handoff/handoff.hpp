// A group node starts from the reviewed changes of its predecessors: they are merged into the
// node's index and worktree before its implementer runs. Also the acceptance slot that lets one
// group node or integration run execute its acceptance commands at a time.
#pragma once

#include <filesystem>
#include <optional>
#include <semaphore>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "engineering/delivery/delivery.hpp"
#include "engineering/delivery/records.hpp"

namespace quelt_lib::engineering::delivery {

inline constexpr const char* kHandoffTargetChanged = "交接目标已有改动，请新建尝试";
inline constexpr const char* kHandoffDetail = "正在核对并交接前置任务改动";
inline constexpr const char* kNoGroup = "找不到任务组";
inline constexpr const char* kAttemptStale = "本次尝试已失效";
inline constexpr const char* kPredecessorMissing = "前置任务缺失";
inline constexpr const char* kPredecessorNoDag = "缺少前置交接记录";
inline constexpr const char* kPredecessorNoWorktree = "前置工作树不存在";
inline constexpr const char* kPredecessorNoReviewedDag = "缺少已审核的交接记录";
inline constexpr const char* kPredecessorEdited = "前置工作树与审核版本不同，请核对改动";
inline constexpr const char* kUnmergedFiles = "存在未解决的文件冲突";
inline constexpr const char* kTargetChangedDuringHandoff = "交接期间目标工作树已改变";
inline constexpr const char* kNoIntegrationRecord = "缺少集成记录";

// A predecessor in merge order: its 1-based node number and its current attempt's record.
struct PredecessorEntry {
  uint64_t position = 0;
  Record record;
};

// Prepares a group node from its predecessors and saves the record; a record without `dag` is no
// group node and passes unchanged. Blocks on git. A failure after some merges keeps them: the
// attempt can then only be retried as a new one.
core::Status hand_off_predecessors(Record& record, const std::filesystem::path& worktree, const CancelFlag& cancel);

// Every node the record's node depends on, directly or not, each once and after its own
// predecessors, all `ready` on the record's base. One read transaction, ended before returning.
core::Result<std::vector<PredecessorEntry>> load_predecessors(const Record& record);

// Each predecessor's worktree still on its branch and base and still at its reviewed version.
core::Status verify_predecessors(const std::vector<PredecessorEntry>& entries, const CancelFlag& cancel);

// Three-way merge of the predecessor's reviewed change (input → output) onto `current` in the
// worktree's index and files; the new index tree. Unmerged entries are refused.
core::Result<std::string> merge_predecessor_tree(const std::filesystem::path& worktree, const std::string& current,
                                                 const Step& predecessor);

// "任务 {position} 交接冲突或交接树不可用：{error}".
std::string wrap_predecessor_error(uint64_t position, const std::string& error);

// `git write-tree` in the worktree, trimmed.
core::Result<std::string> git_write_tree(const std::filesystem::path& worktree);

// None without a step, empty for a node without dependencies, else the prompt's handoff paragraph.
std::optional<std::string> handoff_prompt_note(const std::optional<Step>& step);

// The process-wide acceptance slot: one permit.
using RunSlot = std::counting_semaphore<1>;
RunSlot& run_slot();

// Holds one permit of a slot and gives it back when destroyed, so every early way out returns it.
class RunSlotPermit {
 public:
  explicit RunSlotPermit(RunSlot& slot) : slot_(&slot) {}
  RunSlotPermit(RunSlotPermit&& other) noexcept : slot_(other.slot_) { other.slot_ = nullptr; }
  RunSlotPermit& operator=(RunSlotPermit&&) = delete;
  RunSlotPermit(const RunSlotPermit&) = delete;
  ~RunSlotPermit() { release(); }
  void release() {
    if (slot_) slot_->release();
    slot_ = nullptr;
  }

 private:
  RunSlot* slot_;
};

// Waits for the slot in 150 ms steps, looking at the cancel flag before each; "用户取消了运行"
// once it is set.
core::Result<RunSlotPermit> wait_run_slot(const CancelFlag& cancel, RunSlot& slot = run_slot());

}  // namespace quelt_lib::engineering::delivery
