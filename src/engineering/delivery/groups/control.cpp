/*
 * Changes the mode of a task group on request and lists the groups of a project. A control action
 * runs in three steps: resume and retry first check the nodes they would start, then one
 * transaction loads the group, lets change_group decide on the new mode and stores it, and last
 * the dispatcher is called to start whatever is now due. change_group works on the latest attempt
 * of each node, and the running table tells it which of them still have a process. The listing
 * only reads: it collects ids, then loads each group in full.
 */
#include "engineering/delivery/groups/control.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include "core/text.hpp"
#include "engineering/delivery/admission.hpp"
#include "engineering/delivery/groups/dispatch.hpp"
#include "engineering/delivery/groups/preview.hpp"
#include "engineering/delivery/groups/start.hpp"
#include "engineering/delivery/groups/store.hpp"
#include "engineering/delivery/groups/validation.hpp"
#include "engineering/delivery/store.hpp"
#include "gitdiff/git.hpp"

namespace quelt_lib::engineering::delivery::groups {

namespace {

namespace fs = std::filesystem;
using core::json::ordered_json;
using core::sqlite::Db;
using core::sqlite::Transaction;

// Compared exactly with the text the caller sends; any other word ends in the last refusal of
// change_group.
constexpr std::string_view kPause = "pause";
constexpr std::string_view kResume = "resume";
constexpr std::string_view kCancel = "cancel";
constexpr std::string_view kRetry = "retry";

// A retry appends an attempt, so the last one is the one that counts. The list must not be empty,
// since back() on an empty vector is undefined.
const Task& current(const GroupNode& node) { return node.attempts.back(); }

// A group in one of these states takes no further action, not even a retry.
bool finished(const std::string& state) {
  return state == display::kReady || state == display::kIntegrated || state == display::kCanceled;
}

// Stages a node can be retried from. A node that is waiting, active or ready is not among them.
bool failed_stage(std::string_view s) { return s == stage::kPaused || s == stage::kCanceled || s == stage::kInterrupted; }

// Resume and retry start nodes again: what the group was confirmed under must still hold.
core::Status recheck_before_restart(AppState& app, Db& db, const std::string& id,
                                    const std::optional<std::string>& taskId) {
  core::Result<DeliveryGroup> group = load_delivery_group(db, id);
  QUELT_RETURN_IF_ERROR(group);
  for (const GroupNode& node : group->nodes) {
    const Task& task = current(node);
    // Only nodes this action could start are checked: those still waiting, plus the one to be
    // retried. With nodes ready, paused and waiting and a retry of the paused one, the last two
    // are checked and the first is skipped.
    if (task.stage != stage::kWaiting && !(taskId && task.id == *taskId)) continue;
    core::Result<Record> record = read_delivery_task(db, task.id);
    QUELT_RETURN_IF_ERROR(record);
    if (core::Status s = revalidate_group_node(app, *record); !s) return s;
  }
  return {};
}

// Inside the transaction: the new mode, or the refusal. Fills `cancelFlags` for cancel.
core::Result<std::string> change_group(Db& db, const DeliveryGroup& group, std::string_view action,
                                       const std::optional<std::string>& taskId,
                                       const std::unordered_map<std::string, CancelFlag>& running,
                                       std::vector<CancelFlag>& cancelFlags) {
  // Pausing touches no node. Work under way goes on, and waiting nodes stay put because the
  // dispatcher's query picks only from groups whose mode is running.
  if (action == kPause) return std::string(display::kPaused);
  if (action == kResume) {
    if (group.state != display::kPaused) return core::fail(kGroupStateChanged);
    return std::string(display::kRunning);
  }
  // Waiting nodes have no process, so they are marked canceled here, within the transaction. Nodes
  // in the running table are only collected, for their flags to be raised by the caller. Nodes
  // that are neither, such as ready or paused ones, keep their stage.
  if (action == kCancel) {
    for (const GroupNode& node : group.nodes) {
      const Task& task = current(node);
      if (task.stage == stage::kWaiting) {
        core::Result<Record> record = read_delivery_task(db, task.id);
        QUELT_RETURN_IF_ERROR(record);
        QUELT_TRY(save_delivery_task(db, *record, stage::kCanceled, kCanceledBeforeStart));
      } else if (auto it = running.find(task.id); it != running.end()) {
        cancelFlags.push_back(it->second);
      }
    }
    return std::string(display::kCanceled);
  }
  if (action == kRetry) {
    if (!taskId) return core::fail(kPickFailedNode);
    for (size_t position = 0; position < group.nodes.size(); ++position) {
      const GroupNode& node = group.nodes[position];
      if (current(node).id != *taskId) continue;
      core::Result<Record> failed = read_delivery_task(db, *taskId);
      QUELT_RETURN_IF_ERROR(failed);
      // A stage that looks failed is not enough: while the task is still in the running table, its
      // old run has not let go, and a second attempt would work beside it.
      if (running.contains(*taskId) || !failed_stage(failed->task.stage)) return core::fail(kNotRetryable);
      // The retry is a new task with its own id, taking over project, source, base and request.
      // The failed record is left as it was.
      Record next = new_delivery_record(new_task_id(), failed->task.projectPath, failed->source, failed->base,
                                        failed->request, false);
      // Only the dependencies and the integration mark carry over. The other step fields start at
      // their defaults, so nothing the failed attempt recorded there leaks into the new one.
      if (failed->dag) {
        next.dag = Step{};
        next.dag->dependencies = failed->dag->dependencies;
        next.dag->integration = failed->dag->integration;
      }
      // Attempts count from 1: a node with two attempts gets number 3, at the same position in the
      // group.
      QUELT_TRY(insert_group_node(db, group.id, position, node.attempts.size() + 1, next));
      // Retrying inside a paused group adds the attempt but leaves the group paused, so the node
      // waits until a resume.
      return std::string(group.state == display::kPaused ? display::kPaused : display::kRunning);
    }
    // The id belongs to no latest attempt, for example because another retry has already replaced
    // it.
    return core::fail(kAttemptOutdated);
  }
  return core::fail(kGroupStateChanged);
}

}  // namespace

core::Status apply_group_control(AppState& app, Delivery& delivery, const std::string& id, const std::string& action,
                                 const std::optional<std::string>& taskId, bool confirmedStopped) {
  // Refused before any lock is taken or the store is opened.
  if (action == kRetry && !confirmedStopped) return core::fail(kConfirmOldProcessEnded);
  {
    // This block ends before the dispatch below because dispatch_group_nodes takes the group lock
    // itself.
    std::unique_lock lock(group_lock());
    core::Result<Db> db = open_app_delivery_store();
    QUELT_RETURN_IF_ERROR(db);
    if (action == kResume || action == kRetry) {
      // Done ahead of the running mutex and the transaction, so neither is held during the checks.
      // The group is loaded again inside the transaction, and that copy decides.
      if (core::Status s = recheck_before_restart(app, *db, id, taskId); !s) return s;
    }
    std::lock_guard runningLock(delivery.running.mu);
    core::Result<Transaction> tx = Transaction::begin(*db);
    QUELT_RETURN_IF_ERROR(tx);
    core::Result<DeliveryGroup> group = load_delivery_group(*db, id);
    QUELT_RETURN_IF_ERROR(group);
    if (finished(group->state)) return core::fail(kGroupFinished);
    std::vector<CancelFlag> cancelFlags;
    core::Result<std::string> mode = change_group(*db, *group, action, taskId, delivery.running.value, cancelFlags);
    QUELT_RETURN_IF_ERROR(mode);
    core::Result<core::sqlite::Stmt> update = db->prepare("UPDATE delivery_groups SET mode=? WHERE id=?");
    QUELT_RETURN_IF_ERROR(update);
    update->bind(1, *mode).bind(2, id);
    if (core::Status s = update->run(); !s) return s;
    if (core::Status s = tx->commit(); !s) return s;
    for (const CancelFlag& flag : cancelFlags) flag->store(true, std::memory_order_release);
  }
  // By now the change is committed. An error from here means the dispatch failed, not that the
  // action was undone.
  return dispatch_group_nodes();
}

core::Result<ordered_json> delivery_group_list(const std::string& projectPath) {
  core::Result<fs::path> project = gitdiff::canonical_work_dir(projectPath);
  QUELT_RETURN_IF_ERROR(project);
  const std::string path = project->string();
  if (!core::text::is_valid_utf8(path)) return core::fail(kProjectPathNotUtf8);
  core::Result<Db> db = open_app_delivery_store();
  QUELT_RETURN_IF_ERROR(db);
  // Ids are gathered first so that this statement is gone before the groups are loaded over the
  // same connection.
  std::vector<std::string> ids;
  {
    core::Result<core::sqlite::Stmt> stmt =
        db->prepare("SELECT id FROM delivery_groups WHERE ?1 IS NULL OR project=?1 ORDER BY rowid DESC");
    QUELT_RETURN_IF_ERROR(stmt);
    stmt->bind(1, path);
    while (true) {
      core::Result<core::sqlite::Step> step = stmt->step();
      QUELT_RETURN_IF_ERROR(step);
      if (*step == core::sqlite::Step::Done) break;
      ids.push_back(stmt->column_text(0));
    }
  }
  ordered_json out = ordered_json::array();
  for (const std::string& id : ids) {
    // One group that cannot be loaded fails the whole listing rather than being left out.
    core::Result<DeliveryGroup> group = load_delivery_group(*db, id);
    QUELT_RETURN_IF_ERROR(group);
    ordered_json nodes = ordered_json::array();
    for (const GroupNode& node : group->nodes) {
      ordered_json attempts = ordered_json::array();
      // steps runs alongside attempts by index. An attempt without a step simply lacks the input
      // and verified keys.
      for (size_t i = 0; i < node.attempts.size(); ++i) {
        ordered_json attempt = delivery_task_json(node.attempts[i]);
        // The panel shows what a node started from and the version its change was checked at.
        if (i < node.steps.size() && node.steps[i]) {
          attempt["input"] = node.steps[i]->input;
          attempt["verified"] = node.steps[i]->verified;
        }
        attempts.push_back(std::move(attempt));
      }
      nodes.push_back({{"dependencies", node.dependencies},
                       {"integration", node.integration},
                       {"request", request_json(node.request)},
                       {"attempts", std::move(attempts)}});
    }
    out.push_back({{"id", group->id},
                   {"goal", group->goal},
                   {"sourcePath", group->source},
                   {"base", group->base},
                   {"stage", group->state},
                   {"nodes", std::move(nodes)}});
  }
  return out;
}

}  // namespace quelt_lib::engineering::delivery::groups
