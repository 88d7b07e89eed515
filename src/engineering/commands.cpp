/*
 * Carries an engineering batch from its start through approval to check runs, one command body per
 * step, and installs these bodies by name. The bodies that change a batch here read their
 * arguments first, then look up the tab's record, test it and alter it under one hold of the tabs
 * lock, and emit the new state after letting go. A batch must be approved before it can run, and a
 * review run also needs the revision left by a verification. The batch's cancel flag doubles as
 * the mark that a check is in flight.
 */
#include "engineering/commands.hpp"

#include <optional>
#include <utility>

#include "core/project_path.hpp"
#include "core/text.hpp"
#include "engineering/agy_headless/config.hpp"
#include "engineering/checks.hpp"
#include "engineering/checks/acceptance.hpp"
#include "engineering/codex_review/review.hpp"
#include "engineering/common/acceptance_argv.hpp"
#include "engineering/common/policy.hpp"
#include "engineering/gate.hpp"
#include "engineering/handoff.hpp"
#include "engineering/lesson_candidates.hpp"
#include "engineering/memory_tools.hpp"
#include "engineering/project_memory.hpp"
#include "engineering/register_mcp.hpp"
#include "ipc/command_table.hpp"
#include "vault/vault_state.hpp"

namespace quelt_lib::engineering {

namespace {

namespace fs = std::filesystem;
namespace json = core::json;
using json::ordered_json;

using Commands = std::vector<std::vector<std::string>>;

// Whatever does not read as "LITE" ends as Eng, so a further mode needs both the name list and
// this test changed.
EngineeringMode read_mode(const json::Value& v) {
  return json::read_variant(v, {"ENG", "LITE"}) == "LITE" ? EngineeringMode::Lite : EngineeringMode::Eng;
}

Commands read_commands(const json::Value& v) {
  return json::read_string_lists(v);
}

// The upper limits are inclusive: a plan of exactly kMaxPlanBytes passes. Size is counted in
// bytes, so 1,000 Chinese characters in UTF-8 use about 3,000 of them. An empty path list or
// command list is refused as well.
bool approval_limits_broken(const std::string& plan, const std::vector<std::string>& paths, const Commands& commands) {
  return core::text::is_blank(plan) || plan.size() > kMaxPlanBytes || paths.empty() ||
         paths.size() > kMaxScopeEntries || commands.empty() || commands.size() > kMaxCommands ||
         acceptance_argv_invalid(commands);
}

// A check in flight or a write still waiting for its PostToolUse.
bool busy(const TabEngineering& record) {
  // The flag is tested as a pointer, not for the bool it holds: a check already told to cancel
  // still counts as busy until the batch lets go of its flag.
  return !record.pendingWriteIds.empty() || (record.batch && record.batch->cancelFlag);
}

// The record and its batch when the batch is the one named; nullptr otherwise.
EngineeringBatch* named_batch(TabEngineering& record, const std::string& batchId) {
  // The result points into the record, so use it only under the tabs lock and not after the batch
  // has been replaced.
  if (!record.batch || record.batch->batchId != batchId) return nullptr;
  return &*record.batch;
}

// The caller must hold the tabs lock and must drop the pointer with it, because it leads into the
// shared map.
TabEngineering* find_record(Engineering& engineering, const std::string& tabId) {
  auto it = engineering.tabs.value.find(tabId);
  return it == engineering.tabs.value.end() ? nullptr : &it->second;
}

// Called after the tabs lock is released. The caller gets only null; the changed state travels in
// the emit.
CommandResult changed_and_emitted(Engineering& engineering, const std::string& tabId) {
  emit_engineering_state(engineering, tabId);
  return null_answer();
}

// A tab without a snapshot is answered with null, not with an error.
CommandResult engineering_status_command(CommandCall& call) {
  auto engineering = call.state<Engineering>("engineering");
  const std::string tabId = call.arg<std::string>("tabId");
  std::optional<EngineeringSnapshot> snapshot = engineering_snapshot(*engineering, tabId);
  return snapshot ? snapshot_json(*snapshot) : null_answer();
}

CommandResult engineering_begin_command(CommandCall& call) {
  auto engineering = call.state<Engineering>("engineering");
  const std::string tabId = call.arg<std::string>("tabId");
  const EngineeringMode mode = call.arg_with("mode", read_mode);
  {
    std::lock_guard lock(engineering->tabs.mu);
    TabEngineering* record = find_record(*engineering, tabId);
    if (record == nullptr) return core::fail(kNoDesktopSession);
    if (busy(*record)) return core::fail(kWaitForWriteOrCheck);
    // Replaces the whole batch, its approval and outcomes included. The busy test above matters
    // here because a running check still carries the old batch's id and cancel flag.
    record->batch = new_pending_batch(mode);
  }
  return changed_and_emitted(*engineering, tabId);
}

CommandResult engineering_approve_command(CommandCall& call) {
  auto engineering = call.state<Engineering>("engineering");
  const std::string tabId = call.arg<std::string>("tabId");
  const std::string batchId = call.arg<std::string>("batchId");
  const std::string plan = call.arg<std::string>("plan");
  const std::vector<std::string> paths = call.arg<std::vector<std::string>>("paths");
  const Commands commands = call.arg_with("commands", read_commands);
  {
    std::lock_guard lock(engineering->tabs.mu);
    TabEngineering* record = find_record(*engineering, tabId);
    if (record == nullptr) return core::fail(kNoDesktopSession);
    if (!record->hookSeen || record->conversation.empty()) return core::fail(kNoHookYet);
    EngineeringBatch* batch = named_batch(*record, batchId);
    if (batch == nullptr) return core::fail(kBatchChanged);
    // Approval is given once per batch; resuming keeps it, so another plan, scope or command list
    // needs a new batch.
    if (batch->approval) return core::fail(kAlreadyApproved);
    if (approval_limits_broken(plan, paths, commands)) return core::fail(kApprovalInvalid);
    // Resolved before any field of the batch is touched, so one bad path leaves the batch
    // unapproved and otherwise as it was.
    core::Result<std::vector<ScopeEntry>> scope = validate_scope_entries(record->root, paths);
    QUELT_RETURN_IF_ERROR(scope);
    batch->approval = BatchApproval{plan, std::move(*scope), commands};
    batch->writeDenied = false;
    batch->notice = kApprovedNotice;
  }
  return changed_and_emitted(*engineering, tabId);
}

CommandResult engineering_resume_command(CommandCall& call) {
  auto engineering = call.state<Engineering>("engineering");
  const std::string tabId = call.arg<std::string>("tabId");
  const std::string batchId = call.arg<std::string>("batchId");
  {
    std::lock_guard lock(engineering->tabs.mu);
    TabEngineering* record = find_record(*engineering, tabId);
    EngineeringBatch* batch = record ? named_batch(*record, batchId) : nullptr;
    if (batch == nullptr) return core::fail(kBatchChanged);
    // Narrower than busy(): a check in flight blocks resuming, a write still pending does not.
    if (batch->cancelFlag) return core::fail(kWaitForCheck);
    batch->verifying = false;
    // Outcomes are marked stale instead of erased, since work that goes on after this may no
    // longer match what they judged. The approval stays, so the batch can run again without a new
    // one.
    mark_outcome_stale(batch->verification);
    mark_outcome_stale(batch->review);
    batch->notice = kResumedNotice;
  }
  return changed_and_emitted(*engineering, tabId);
}

// Starts from a fresh outcome, so nothing from the previous run carries over.
CheckOutcome running_outcome(const char* detail) {
  CheckOutcome outcome;
  outcome.status = "running";
  outcome.detail = detail;
  return outcome;
}

CommandResult engineering_run_command(CommandCall& call) {
  auto engineering = call.state<Engineering>("engineering");
  auto app = call.state<AppState>("state");
  const std::string tabId = call.arg<std::string>("tabId");
  const std::string batchId = call.arg<std::string>("batchId");
  const bool review = call.arg<bool>("review");
  // Before the tabs lock, and the locator after the configuration lock: `which` may take up to
  // 10 s, and every hook gate would wait behind it while the relay gives up after 0.8 s.
  const AgyHeadlessConfig agy = agy_headless_config(*app);

  CheckRequest request;
  {
    std::lock_guard lock(engineering->tabs.mu);
    TabEngineering* record = find_record(*engineering, tabId);
    if (record == nullptr) return core::fail(kSessionClosed);
    EngineeringBatch* batch = named_batch(*record, batchId);
    if (batch == nullptr) return core::fail(kBatchChanged);
    if (!batch->approval) return core::fail(kApproveFirst);
    if (busy(*record)) return core::fail(kWaitForWriteOrCheck);
    // A batch just approved therefore runs first with review false, and with review true only once
    // that run has left a revision.
    if (review && !batch->verification.revision) return core::fail(kVerifyFirst);

    // Read before the verification is overwritten below, as the fresh running outcome would lose
    // the earlier revision.
    request.acceptedRevision = batch->verification.revision;
    batch->verifying = true;
    batch->continuationArmed = false;
    // Batch and request share this one flag, so setting it through the batch reaches the running
    // check. From here on busy() holds, and a second run, a new begin or a resume is refused.
    batch->cancelFlag = std::make_shared<std::atomic<bool>>(false);
    if (review) {
      batch->review = running_outcome(kPreparingReview);
    } else {
      batch->verification = running_outcome(kRunningCommands);
      // A new verification ages the earlier review, while a review run leaves the verification as
      // it stands.
      mark_outcome_stale(batch->review);
    }
    request.reviewer.agy = agy;
    request.tabId = tabId;
    request.batchId = batchId;
    // Root, plan, scope and commands are copied under the lock, so the request can be used after
    // it is released, whatever then happens to the record.
    request.root = record->root;
    request.plan = batch->approval->plan;
    request.scope = batch->approval->scope;
    request.commands = batch->approval->commands;
    request.cancelFlag = batch->cancelFlag;
    request.review = review;
  }
  // Emitted before the task starts, so the running state goes out ahead of anything the task
  // reports.
  emit_engineering_state(*engineering, tabId);
  run_engineering_checks_task(std::move(request));
  return null_answer();
}

CommandResult engineering_cancel_command(CommandCall& call) {
  auto engineering = call.state<Engineering>("engineering");
  const std::string tabId = call.arg<std::string>("tabId");
  // Emits only if the call reports a change; cancelling with nothing to cancel still answers null.
  if (cancel_engineering_continuation(*engineering, tabId)) emit_engineering_state(*engineering, tabId);
  return null_answer();
}

CommandResult engineering_handoff_command(CommandCall& call) {
  auto engineering = call.state<Engineering>("engineering");
  const std::string tabId = call.arg<std::string>("tabId");
  const std::string batchId = call.arg<std::string>("batchId");
  return engineering_handoff(*engineering, tabId, batchId, checks::prove_worktree_version);
}

CommandResult engineering_register_mcp_command(CommandCall& call) {
  auto engineering = call.state<Engineering>("engineering");
  auto vault = call.state<vault::VaultState>("vault");
  const std::string tabId = call.arg<std::string>("tabId");
  // A std::exception thrown during registration becomes a failed answer carrying its message,
  // instead of leaving the command body.
  try {
    return from_status(engineering_register_mcp(*engineering, *vault->vault, tabId));
  } catch (const std::exception& e) {
    return core::fail(e.what());
  }
}

// The danger flags of a scope and command lists as the task form edits them; stores nothing.
CommandResult delivery_flags_command(CommandCall& call) {
  // Works on the raw text alone, with no tab, lock or root, so it can answer before any batch
  // exists.
  const std::vector<std::string> scope = call.arg<std::vector<std::string>>("scope");
  const Commands commands = call.arg_with("commands", read_commands);
  return delivery::flags_json(delivery::danger_flags(commands, scope));
}

}  // namespace

// All or nothing: the first entry that fails ends the loop and no partial scope is returned. Order
// and duplicates are kept, so "src/" given twice yields two entries; an empty list yields an empty
// scope, which approval has already ruled out.
core::Result<std::vector<ScopeEntry>> validate_scope_entries(const fs::path& root, const std::vector<std::string>& paths) {
  std::vector<ScopeEntry> entries;
  for (const std::string& path : paths) {
    const std::string trimmed(core::text::trim(path));
    core::Result<core::ScopeTarget> target = core::resolve_scope_entry(root, trimmed);
    QUELT_RETURN_IF_ERROR(target);
    // An entry that contradicts what was found on disk is refused, not reinterpreted, and the
    // message ends with the trimmed entry.
    if (target->kind_differs) return core::fail(std::string(kSlashContradicts) + trimmed);
    entries.push_back({target->path.string(), target->is_dir});
  }
  return entries;
}

void install_engineering_commands() {
  install_command_body("engineering_status", engineering_status_command);
  install_command_body("engineering_begin", engineering_begin_command);
  install_command_body("engineering_approve", engineering_approve_command);
  install_command_body("engineering_resume", engineering_resume_command);
  install_command_body("engineering_run", engineering_run_command);
  install_command_body("engineering_cancel", engineering_cancel_command);
  install_command_body("engineering_handoff", engineering_handoff_command);
  install_command_body("engineering_register_mcp", engineering_register_mcp_command);
  install_command_body("delivery_flags", delivery_flags_command);
  install_engineering_link();
  install_engineering_gate();
  install_lesson_candidate_commands();
  install_lesson_candidate_worker();
  install_project_memory_commands();
  install_engineering_tools();
  // The acceptance runner gets its reviewer through this call, so review runs depend on it having
  // been made.
  codex_review::install_independent_review();
}

}  // namespace quelt_lib::engineering
