#include "engineering/delivery/groups/handoff/handoff.hpp"

#include <chrono>

namespace quelt_lib::engineering::delivery {

core::Status hand_off_predecessors(Record& record, const std::filesystem::path&, const CancelFlag&) {
  if (!record.dag) return {};
  return core::fail("任务组前置交接尚未实现");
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
    if (cancel && cancel->load(std::memory_order_acquire)) return core::fail("用户取消了运行");
    if (slot.try_acquire_for(std::chrono::milliseconds(150))) return RunSlotPermit(slot);
  }
}

}  // namespace quelt_lib::engineering::delivery
