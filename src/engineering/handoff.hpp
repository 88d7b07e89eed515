// The evidence for the agent's stage 7: the batch's verification and review, issued only when
// both were proven on the worktree's current content and the review found nothing blocking.
#pragma once

#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "engineering/engineering.hpp"
#include "engineering/reproof.hpp"

namespace quelt_lib::engineering {

inline constexpr const char* kHandoffNeedsCurrentResults = "阶段 7 交付需要当前版本的验收与评审成果，且无阻断项";

// Under the tabs lock; kBatchChanged when the tab has no record or another batch.
core::Result<EngineeringSnapshot> batch_snapshot(Engineering& engineering, const std::string& tabId,
                                                 const std::string& batchId);

// Blocking (the proof). The report's keys in byte order; the outcomes keep their field order.
core::Result<core::json::ordered_json> engineering_handoff(Engineering& engineering, const std::string& tabId,
                                                           const std::string& batchId, const VersionProof& proof);

}  // namespace quelt_lib::engineering
