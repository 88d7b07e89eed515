/*
 * Builds the handoff report by reading the batch twice around a proof of the worktree's current
 * revision. The first read supplies the root to prove, and the second supplies the results that
 * are judged and reported. The tabs lock is free while the proof runs, so other work on the
 * records can go on.
 */
#include "engineering/handoff.hpp"

#include <algorithm>
#include <optional>

#include "engineering/commands.hpp"

namespace quelt_lib::engineering {

using core::json::ordered_json;

core::Result<EngineeringSnapshot> batch_snapshot(Engineering& engineering, const std::string& tabId,
                                                 const std::string& batchId) {
  std::optional<EngineeringSnapshot> snapshot = engineering_snapshot(engineering, tabId);
  // An absent batch id compares unequal to any text, so a record without a batch fails here too.
  if (!snapshot || snapshot->batchId != batchId) return core::fail(kBatchChanged);
  return std::move(*snapshot);
}

core::Result<ordered_json> engineering_handoff(Engineering& engineering, const std::string& tabId,
                                               const std::string& batchId, const VersionProof& proof) {
  core::Result<EngineeringSnapshot> first = batch_snapshot(engineering, tabId, batchId);
  QUELT_RETURN_IF_ERROR(first);
  core::Result<std::string> version = proof(first->root);
  QUELT_RETURN_IF_ERROR(version);
  // Read again: a result replaced or turned stale while the proof ran must not be reported.
  core::Result<EngineeringSnapshot> s = batch_snapshot(engineering, tabId, batchId);
  QUELT_RETURN_IF_ERROR(s);
  const auto blocking = std::count_if(s->review.findings.begin(), s->review.findings.end(),
                                      [](const Finding& f) { return f.severity == "blocking"; });
  // A missing revision also differs from the proven one, which rules out stale outcomes whatever
  // their status.
  if (s->verification.revision != *version || s->review.revision != *version || s->verification.status != "passed" ||
      s->review.status != "completed" || blocking != 0) {
    return core::fail(kHandoffNeedsCurrentResults);
  }
  // Inserted in byte order of the keys.
  ordered_json report;
  report["approvalMode"] = core::json::or_null(s->approvalMode);
  report["approved"] = s->approved;
  report["batchId"] = batchId;
  // A constant is enough, because any other count has already returned above.
  report["blocking"] = 0;
  report["conversation"] = s->conversation;
  report["review"] = check_outcome_json(s->review);
  report["revision"] = *version;
  report["root"] = s->root;
  report["verification"] = check_outcome_json(s->verification);
  return report;
}

}  // namespace quelt_lib::engineering
