// A group node starts from the reviewed changes of its predecessors: they are merged into the
// node's index and worktree before its implementer runs. Also the acceptance slot that lets one
// group node or integration run execute its acceptance commands at a time.
#pragma once

#include <filesystem>
#include <optional>
#include <semaphore>
#include <string>

#include "core/result.hpp"
#include "engineering/delivery/delivery.hpp"
#include "engineering/delivery/records.hpp"

namespace quelt_lib::engineering::delivery {

// Prepares a group node from its predecessors and saves the record; a record without `dag` is no
// group node and passes unchanged. Blocks on git.
core::Status hand_off_predecessors(Record& record, const std::filesystem::path& worktree, const CancelFlag& cancel);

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
