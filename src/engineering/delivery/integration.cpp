/*
 * Runs the acceptance commands on a worktree whose staged content must equal the recorded input,
 * and marks the node integrated only if nothing moved in the meantime. The command run sits
 * between two rounds of checks on the predecessors, the task branch and the base. A version proof
 * taken before the commands is compared with the one the checks report and with one taken
 * afterwards. A failed step returns its error at once, so the proof reaches the record only when
 * the whole sequence has held.
 */
#include "engineering/delivery/integration.hpp"

#include <optional>
#include <string>

#include "engineering/common/version_proof.hpp"
#include "engineering/delivery/check_adapters.hpp"
#include "engineering/delivery/groups/handoff/handoff.hpp"
#include "engineering/delivery/store.hpp"
#include "engineering/delivery/task_checks.hpp"
#include "engineering/delivery/validation.hpp"

namespace quelt_lib::engineering::delivery {

namespace fs = std::filesystem;

namespace {

constexpr const char* kWaitingForSlot = "等待集成验收名额";
constexpr const char* kRunningCommands = "正在运行组合工作树验收命令";
constexpr const char* kCombinedTreeChanged = "组合工作树已变化，已停止验收";
constexpr const char* kVersionChanged = "集成版本已改变，结果作废";
constexpr const char* kIntegrationFailed = "集成验收未通过：";
constexpr const char* kIntegratedDetail = "集成验收通过，改动保留在独立工作树，未提交或合并";

// Keeps only whether the check succeeded; the head text that comes with it is dropped.
core::Status base_still(const fs::path& folder, const std::string& base) {
  core::Result<std::string> head = check_source_base(folder, base);
  QUELT_RETURN_IF_ERROR(head);
  return {};
}


}  // namespace

core::Status run_integration_node(Record& record, const fs::path& worktree, const RunContext& run) {
  if (core::Status s = set_task_stage(record, stage::kVerifying, kWaitingForSlot); !s) return s;
  // Held until the run returns, whatever way it does.
  core::Result<RunSlotPermit> permit = wait_run_slot(run.cancel);
  QUELT_RETURN_IF_ERROR(permit);

  // Loaded once and verified twice, so the round after the commands tests the same list as the
  // round before them.
  core::Result<std::vector<PredecessorEntry>> entries = load_predecessors(record);
  QUELT_RETURN_IF_ERROR(entries);
  if (core::Status s = verify_predecessors(*entries, run.cancel); !s) return s;
  if (core::Status s = check_task_branch(worktree, record); !s) return s;
  if (core::Status s = base_still(worktree, record.base); !s) return s;
  core::Result<std::string> staged = git_write_tree(worktree);
  QUELT_RETURN_IF_ERROR(staged);
  // Must precede the next line and the write of the proof at the end, which both dereference the
  // optional.
  if (!record.dag) return core::fail(kNoIntegrationRecord);
  if (*staged != record.dag->input) return core::fail(kCombinedTreeChanged);
  // The tree comparison sees only the index. A file edited but not staged would pass it while the
  // commands ran on the edited text, so the unstaged set must be empty too.
  core::Result<PathSet> unstaged = worktree_unstaged_paths(worktree);
  QUELT_RETURN_IF_ERROR(unstaged);
  if (!unstaged->empty()) return core::fail(kCombinedTreeChanged);

  core::Result<std::string> version = worktree_version_proof(worktree);
  QUELT_RETURN_IF_ERROR(version);
  if (core::Status s = set_task_stage(record, stage::kVerifying, kRunningCommands); !s) return s;

  DeliveryCheckInputs inputs;
  inputs.worktree = worktree;
  inputs.brief = record.request.goal;
  inputs.commands = record.request.commands;
  inputs.cancel = run.cancel;
  core::Result<CheckOutcome> outcome = run_delivery_checks(delivery_check_request(inputs));
  QUELT_RETURN_IF_ERROR(outcome);
  // Stored before the status is judged, so a failed run also leaves its detail on the record.
  record.task.verification = outcome->detail;
  // Tested ahead of the status, so a canceled run is answered as canceled and not as failed
  // acceptance.
  if (core::Status s = canceled_error(run.cancel); !s) return s;
  if (outcome->status != "passed") return core::fail(kIntegrationFailed + outcome->detail);

  // A missing revision counts as a changed one: without it nothing ties the result to the version
  // taken above.
  if (!outcome->revision || *outcome->revision != *version) return core::fail(kVersionChanged);
  core::Result<std::string> again = worktree_version_proof(worktree);
  QUELT_RETURN_IF_ERROR(again);
  if (*again != *version) return core::fail(kVersionChanged);
  if (core::Status s = verify_predecessors(*entries, run.cancel); !s) return s;
  if (core::Status s = check_task_branch(worktree, record); !s) return s;
  // The first round asked this of the worktree; this one asks it of the source the task started
  // from.
  if (core::Status s = base_still(record.source, record.base); !s) return s;
  if (core::Status s = canceled_error(run.cancel); !s) return s;

  // Set before the stage change, so the record passed on already carries its proof.
  record.dag->verified = *version;
  return set_task_stage(record, stage::kIntegrated, kIntegratedDetail);
}

}  // namespace quelt_lib::engineering::delivery
