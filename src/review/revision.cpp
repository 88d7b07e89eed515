/*
 * Sends the task behind a rejected delivery card back to work, in two phases. plan_revision checks
 * the episode, the stored record and the worktree, and returns a plan whose token hashes what it
 * saw. create_revision_task plans again, compares tokens, wants each open risk acknowledged,
 * registers the run, writes the store in one transaction and only then starts the background work.
 * A ready task is revised in place under its own id, while a completed one gets a new task based
 * on its reviewed commit.
 */
#include "review/revision.hpp"

#include <memory>
#include <optional>

#include "core/ids.hpp"
#include "core/text.hpp"
#include "engineering/common/version_proof.hpp"
#include "engineering/delivery/admission.hpp"
#include "engineering/delivery/delivery.hpp"
#include "engineering/delivery/policy.hpp"
#include "engineering/delivery/run_start.hpp"
#include "engineering/delivery/store.hpp"
#include "engineering/delivery/task_checks.hpp"
#include "evolution/review_store.hpp"
#include "gitdiff/git.hpp"
#include "review/summaries.hpp"
#include "state/state_registry.hpp"

namespace quelt_lib::review {

namespace fs = std::filesystem;
namespace sqlite = core::sqlite;
namespace delivery = engineering::delivery;
using delivery::Record;

namespace {

struct RejectedEpisode {
  std::string taskId;
  std::string reason;
};

// The query filters on source, verdict and stage, so a pending, approved or non-delivery card
// simply yields no row. A read failure gets the same error.
core::Result<RejectedEpisode> read_rejected_episode(std::string_view projectKey, std::string_view cardId) {
  core::Result<sqlite::Db> db = evolution::open_review_store();
  QUELT_RETURN_IF_ERROR(db);
  core::Result<sqlite::Stmt> stmt = db->prepare(kRejectedEpisodeSql);
  if (!stmt) return core::fail(kNotRejectedDelivery);
  stmt->bind(1, projectKey).bind(2, cardId);
  core::Result<sqlite::Step> step = stmt->step();
  if (!step || *step == sqlite::Step::Done) return core::fail(kNotRejectedDelivery);
  if (stmt->column_type(0) != sqlite::ColumnType::Text || stmt->column_type(1) != sqlite::ColumnType::Text) {
    return core::fail(kNotRejectedDelivery);
  }
  return RejectedEpisode{stmt->column_text(0), stmt->column_text(1)};
}

bool reason_acceptable(std::string_view reason) {
  // The limit is inclusive and counts characters, not bytes: a reason of exactly kReviewTextLimit
  // characters passes.
  return !core::text::trim(reason).empty() && reason.find('\0') == std::string_view::npos &&
         core::text::char_count(reason) <= evolution::kReviewTextLimit;
}

}  // namespace

core::json::ordered_json revision_plan_json(const RevisionPlan& plan) {
  // The loaded record is left out of the JSON. The caller hands back only the token, and the start
  // loads the record afresh.
  core::json::ordered_json out = core::json::ordered_json::object();
  out["token"] = plan.token;
  out["taskId"] = plan.taskId;
  out["goal"] = plan.goal;
  out["reason"] = plan.reason;
  out["scope"] = plan.scope;
  out["acceptance"] = plan.acceptance;
  out["commands"] = plan.commands;
  core::json::ordered_json flags = core::json::ordered_json::array();
  for (const delivery::Flag& flag : plan.flags) {
    flags.push_back(core::json::ordered_json{{"code", flag.code}, {"message", flag.message}});
  }
  out["flags"] = std::move(flags);
  out["newWorktree"] = plan.newWorktree;
  out["base"] = plan.base;
  return out;
}

std::string revision_token_text(std::string_view cardId, std::string_view reason, std::string_view base,
                                std::string_view recordText) {
  // JSON quoting keeps the boundaries between the parts. Card "ab" with reason "c" and card "a"
  // with reason "bc" would both read "abc" if joined plainly, but here they differ and so do their
  // hashes.
  core::json::ordered_json array = core::json::ordered_json::array(
      {std::string(cardId), std::string(reason), std::string(base), std::string(recordText)});
  return core::json::to_compact(array);
}

core::Status check_revision_scope(const fs::path& worktree, const std::vector<delivery::AllowedPath>& allowed) {
  core::Result<delivery::PathSet> changed = delivery::task_changed_paths(worktree);
  QUELT_RETURN_IF_ERROR(changed);
  // Only success or failure of the gate matters here; the path set it returns is dropped.
  core::Result<delivery::PathSet> gated = delivery::review_gate_check(worktree, allowed, *changed);
  QUELT_RETURN_IF_ERROR(gated);
  return {};
}

core::Result<RevisionPlan> plan_revision(const std::shared_ptr<AppState>& state, std::string_view projectPath,
                                         std::string_view cardId) {
  if (!state) return core::fail(kAppNotReady);
  core::Result<std::string> key = evolution::review_project_key(*state, projectPath);
  QUELT_RETURN_IF_ERROR(key);
  core::Result<RejectedEpisode> episode = read_rejected_episode(*key, cardId);
  QUELT_RETURN_IF_ERROR(episode);
  core::Result<Record> loaded = delivery::load_delivery_task(episode->taskId);
  QUELT_RETURN_IF_ERROR(loaded);
  Record& record = *loaded;

  core::Result<fs::path> project = gitdiff::canonical_work_dir(fs::path(std::string(projectPath)));
  QUELT_RETURN_IF_ERROR(project);
  if (!core::text::is_valid_utf8(project->native())) return core::fail(kRevisionPathUnsupported);
  const delivery::Task& task = record.task;
  const bool completed = task.stage == delivery::stage::kCompleted;
  // The card must still be the review the record points to, and the task must stand alone: no
  // group, no DAG, no schedule. Dispatching clears the stored review_key, which makes a repeated
  // plan for the same card stop here.
  if (task.projectPath != project->native() || record.review_key != std::optional<std::string>(std::string(cardId)) ||
      record.group_id || record.dag || task.scheduled || (!completed && task.stage != delivery::stage::kReady)) {
    return core::fail(kReviewStale);
  }
  // The query only ensures that the reason isn't blank; length and NUL characters are checked
  // here.
  if (!reason_acceptable(episode->reason)) return core::fail(kCheckReason);
  if (!task.worktree) return core::fail(kNoWorktree);
  core::Result<fs::path> worktree = gitdiff::canonical_work_dir(fs::path(*task.worktree));
  QUELT_RETURN_IF_ERROR(worktree);
  QUELT_TRY(delivery::check_task_branch(*worktree, record));
  // Worktree and project must lead to the same main worktree, so a stored path that now belongs to
  // another repository is refused.
  if (gitdiff::main_worktree_root(*worktree) != gitdiff::main_worktree_root(*project)) {
    return core::fail(kWorktreeOwner);
  }
  QUELT_TRY(delivery::check_source_base(record.source, record.base));

  RevisionPlan plan;
  // Completed work is already committed, so the worktree must hold no further changes, and the
  // reviewed commit becomes the base of a new worktree.
  if (completed) {
    core::Result<delivery::PathSet> changed = delivery::task_changed_paths(*worktree);
    QUELT_RETURN_IF_ERROR(changed);
    if (!changed->empty()) return core::fail(kExtraChanges);
    if (!task.commit) return core::fail(kNoReviewedCommit);
    core::Result<std::string> head = delivery::check_source_base(*worktree, task.commit);
    QUELT_RETURN_IF_ERROR(head);
    plan.base = std::move(*head);
    plan.newWorktree = true;
  } else {
    // Ready work may still be uncommitted, so the worktree's current proof must equal the one
    // approved for review. Otherwise edits made since then would slip into the revision unseen.
    core::Result<std::string> proof = delivery::worktree_version_proof(*worktree);
    QUELT_RETURN_IF_ERROR(proof);
    if (!record.approved_tree || *record.approved_tree != *proof) return core::fail(kTreeChanged);
    core::Result<std::vector<delivery::AllowedPath>> allowed =
        delivery::validate_allowed_paths(*worktree, record.request.scope);
    QUELT_RETURN_IF_ERROR(allowed);
    QUELT_TRY(check_revision_scope(*worktree, *allowed));
    core::Result<std::string> head = delivery::check_source_base(*worktree, record.base);
    QUELT_RETURN_IF_ERROR(head);
    plan.base = std::move(*head);
    plan.newWorktree = false;
  }
  QUELT_TRY(delivery::validate_delivery_request(record.request, *worktree));

  // Serialized before the record is moved into the plan. The token covers this whole text, so a
  // change to any serialized field invalidates a plan the user has already seen.
  core::Result<std::string> text = delivery::serialize_delivery_record(record);
  QUELT_RETURN_IF_ERROR(text);
  plan.token = core::sha256_hex(revision_token_text(cardId, episode->reason, plan.base, *text));
  plan.taskId = task.id;
  plan.goal = record.request.goal;
  plan.reason = episode->reason;
  plan.scope = record.request.scope;
  plan.acceptance = delivery::report_lines_or_first_line(record.request.goal, record.request.acceptance);
  plan.commands = record.request.commands;
  plan.flags = delivery::request_danger_flags(record.request);
  // Moved last, because task and the assignments above read from this same record.
  plan.record = std::move(record);
  return plan;
}

core::Result<std::string> create_revision_task(const delivery::DeliveryStart& start, std::string_view projectPath,
                                               std::string_view cardId, std::string_view token,
                                               const std::vector<std::string>& ackFlags) {
  core::Result<RevisionPlan> plan = plan_revision(start.app, projectPath, cardId);
  QUELT_RETURN_IF_ERROR(plan);
  // This exact text is used again below, both to rebuild the untouched original and as the
  // expected old value in the UPDATE.
  core::Result<std::string> seen = delivery::serialize_delivery_record(plan->record);
  QUELT_RETURN_IF_ERROR(seen);
  if (token != plan->token) return core::fail(kPlanChanged);
  if (std::vector<std::string> open = delivery::unacknowledged_flags(plan->record.request, ackFlags); !open.empty()) {
    std::string message = kAckEachRisk;
    // Open flags "a" and "b" give "请逐项确认风险：a、b".
    for (size_t i = 0; i < open.size(); ++i) message += (i > 0 ? "、" : "") + open[i];
    return core::fail(message);
  }

  Record working = plan->record;
  // A revision runs without automatic commit whatever the original request said. When a new task
  // is created, the original row keeps its own setting.
  working.request.autoCommit = false;
  Record revised = plan->newWorktree
                       ? delivery::new_delivery_record(delivery::new_task_id(), working.task.projectPath,
                                                       fs::path(*working.task.worktree), plan->base, working.request,
                                                       false)
                       : working;
  // The in-place copy still carries the results of the reviewed run. Clearing them brings both
  // variants to the same fresh, queued state, with the reason passed on as feedback.
  revised.review_key.reset();
  revised.implemented = false;
  revised.repairs = 0;
  revised.task.review.reset();
  revised.task.verification.reset();
  revised.task.implementation.reset();
  revised.task.stage = delivery::stage::kQueued;
  revised.task.detail = kRevisionDetail;
  revised.feedback = kFeedbackPrefix + plan->reason;
  revised.request.acceptance = plan->acceptance;
  // Two acceptance items and the reason "x" become three, the last being "修订要求：x". The scope stays
  // as it was, so the revision gains no new paths.
  revised.request.acceptance.push_back(kRevisionItemPrefix + plan->reason);
  // Validated again because the acceptance list has just grown by one item.
  QUELT_TRY(delivery::validate_delivery_request(revised.request, revised.source));

  const std::shared_ptr<delivery::Delivery>& running = start.delivery;
  if (!running) return core::fail(delivery::kDeliveryStateMissing);
  // Copied because revised is moved into the runner at the end, while the id is still needed for
  // cleanup and as the result.
  const std::string revisedId = revised.task.id;
  if (core::Result<delivery::CancelFlag> flag = delivery::register_running_delivery(*running, revisedId); !flag) {
    return core::fail(flag.error());
  }
  // From here on every failure takes the registration back; the transaction rolls itself back.
  auto failed = [&](std::string message) -> core::Result<std::string> {
    delivery::finish_running_task(*running, revisedId);
    return core::fail(std::move(message));
  };
  {
    core::Result<sqlite::Db> db = delivery::open_app_delivery_store();
    if (!db) return failed(db.error());
    // Immediate mode takes the write lock at once, so no other writer can get in between the
    // dispatch insert and the task update.
    core::Result<sqlite::Transaction> tx = sqlite::Transaction::begin(*db, sqlite::Transaction::Mode::Immediate);
    if (!tx) return failed(tx.error());

    core::Result<Record> again = delivery::deserialize_delivery_record(*seen);
    if (!again || !again->review_key) return failed(kDispatchExists);
    core::Result<sqlite::Stmt> dispatch = db->prepare("INSERT INTO revision_dispatch(project,card,task) VALUES(?,?,?)");
    if (!dispatch) return failed(kDispatchExists);
    dispatch->bind(1, again->task.projectPath).bind(2, *again->review_key).bind(3, revisedId);
    if (!dispatch->run()) return failed(kDispatchExists);

    // In place, the task's row takes on the revised record. With a new worktree, the original row
    // only loses its review_key and otherwise stays as history.
    Record replaced = plan->newWorktree ? *again : revised;
    if (plan->newWorktree) replaced.review_key.reset();
    core::Result<std::string> replacedText = delivery::serialize_delivery_record(replaced);
    if (!replacedText) return failed(replacedText.error());
    // Compare and swap: the row changes only if its data still equals the text the plan was built
    // from. If another writer got there first, no row matches, and the rollback removes the
    // dispatch row too.
    core::Result<sqlite::Stmt> update = db->prepare("UPDATE tasks SET data=? WHERE id=? AND project=? AND data=?");
    if (!update) return failed(update.error());
    update->bind(1, *replacedText).bind(2, plan->taskId).bind(3, again->task.projectPath).bind(4, *seen);
    if (core::Status ran = update->run(); !ran) return failed(ran.error());
    if (db->changes() != 1) return failed(kTaskMoved);

    if (plan->newWorktree) {
      core::Result<std::string> revisedText = delivery::serialize_delivery_record(revised);
      if (!revisedText) return failed(revisedText.error());
      core::Result<sqlite::Stmt> insert = db->prepare("INSERT INTO tasks(id, project, request_key, data) VALUES(?,?,?,?)");
      if (!insert) return failed(insert.error());
      insert->bind(1, revisedId).bind(2, revised.task.projectPath).bind(3, "revision:" + plan->token).bind(4, *revisedText);
      if (core::Status ran = insert->run(); !ran) return failed(ran.error());
    }
    if (core::Status committed = tx->commit(); !committed) return failed(committed.error());
  }
  core::Result<delivery::Task> started = delivery::start_background_delivery(start, std::move(revised), true);
  if (!started) return failed(started.error());
  return revisedId;
}

}  // namespace quelt_lib::review
