/*
 * Takes a request through checks, storage and start, in that order. Paths are made canonical, the
 * request is validated, its proposal or danger flags are settled and the base is resolved before a
 * Record is built and inserted under a request key. That insert decides who starts the run: the
 * caller whose row went in starts it, and a repeat finds the stored row instead. Resume rebuilds
 * the same key from the stored record to see whether the request still is the one that was
 * confirmed, so both places must derive it alike.
 */
#include "engineering/delivery/admission.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

#include "core/fs.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "engineering/delivery/delivery.hpp"
#include "engineering/delivery/policy.hpp"
#include "engineering/delivery/run_start.hpp"
#include "engineering/delivery/store.hpp"
#include "engineering/delivery/validation.hpp"
#include "engineering/engineering.hpp"
#include "gitdiff/git.hpp"

namespace quelt_lib::engineering::delivery {

namespace {

namespace fs = std::filesystem;

// A scheduled run's key is this prefix plus its delivery id, so it depends on the approval and not
// on what the request says.
constexpr const char* kSchedulerKeyPrefix = "scheduler:";

// An absent, empty or blank name gives "agy"; any other name is stored trimmed, so " x " becomes
// "x".
std::string engine_or_agy(const std::optional<std::string>& engine) {
  if (!engine) return "agy";
  const std::string_view trimmed = core::text::trim(*engine);
  return trimmed.empty() ? "agy" : std::string(trimmed);
}

// No list at all counts as an empty one, so a single raised flag is then enough to refuse.
core::Status refuse_unacknowledged(const Request& request, const std::optional<std::vector<std::string>>& ackFlags) {
  const std::vector<std::string> open = unacknowledged_flags(request, ackFlags.value_or(std::vector<std::string>{}));
  if (open.empty()) return {};
  std::string message = kFlagsNeedAck;
  for (size_t i = 0; i < open.size(); ++i) {
    // kFlagsNeedAck already ends in a newline, so a separator goes only between messages: two
    // flags give the heading, A, newline, B.
    if (i > 0) message += "\n";
    message += open[i];
  }
  return core::fail(message);
}

// The proposal checks, all under the proposal list's lock; on success the request carries the
// proposing session's model. The proposal itself stays until the task is stored.
core::Status check_proposal(Delivery& delivery, Engineering* engineering, const std::string& proposalId,
                            const fs::path& project, const fs::path& source, Request& request,
                            const std::optional<std::vector<std::string>>& ackFlags) {
  // The iterator found below points into the shared vector, so the lock has to last until the
  // model has been copied out.
  std::lock_guard lock(delivery.proposals.mu);
  // Pruning comes before the search, so an expired proposal is reported as gone instead of being
  // confirmed.
  prune_expired_proposals(delivery.proposals.value, *delivery.clock);
  auto it = std::find_if(delivery.proposals.value.begin(), delivery.proposals.value.end(),
                         [&](const DeliveryProposal& p) { return p.id == proposalId; });
  if (it == delivery.proposals.value.end()) return core::fail(kProposalGone);
  // A missing Engineering state is treated like a closed tab: nobody can vouch for the session any
  // more.
  if (!engineering || !tab_has_engineering(*engineering, it->tab_id)) return core::fail(kProposalSessionEnded);
  if (core::path_key(it->project_path) != core::path_key(project.string())) return core::fail(kProposalOtherProject);
  if (core::path_key(it->source_root.string()) != core::path_key(source.string())) {
    return core::fail(kProposalOtherSource);
  }
  if (core::Status s = refuse_unacknowledged(request, ackFlags); !s) return s;
  // The stored proposal decides the model, whatever the caller sent. Being the last step, it
  // leaves a refused request unchanged.
  request.sessionModel = it->request.sessionModel;
  return {};
}

// A scheduler-approved task whose start failed must not wait as queued for a runner that never comes.
void interrupt_failed_scheduled_start(const std::string& id, const std::string& message) {
  // The row is loaded again because the caller's record was moved into the start call. The outcome
  // of the write is dropped; the caller still reports the start error.
  core::Result<Record> stored = load_delivery_task(id);
  if (stored && stored->task.scheduled) (void)finish_delivery_task(*stored, stage::kInterrupted, message);
}

}  // namespace

std::string new_task_id() { return core::uuid_v4(); }

// The base is written to both the task and the record, and the request is kept whole beside the
// fields copied from it. Resume computes its key from record.base and record.request, so the
// copies must not drift apart.
Record new_delivery_record(const std::string& id, const std::string& project, const fs::path& source,
                           const std::string& base, const Request& request, bool scheduled) {
  Record record;
  record.task.id = id;
  record.task.projectPath = project;
  record.task.goal = request.goal;
  record.task.stage = stage::kQueued;
  record.task.detail = kQueuedDetail;
  record.task.codingEngine = engine_or_agy(request.codingEngine);
  record.task.reviewEngine = engine_or_agy(request.reviewEngine);
  record.task.sourceSessionId = request.sourceSessionId;
  record.task.base = base;
  record.task.scheduled = scheduled;
  record.task.repairs = 0;
  record.request = request;
  record.source = source;
  record.base = base;
  return record;
}

// Flags are matched by code but returned as messages. With flags a and b raised and b and z
// acknowledged, the result is a's message; the unknown z has no effect.
std::vector<std::string> unacknowledged_flags(const Request& request, const std::vector<std::string>& acknowledged) {
  std::vector<std::string> open;
  for (const Flag& flag : request_danger_flags(request)) {
    if (std::find(acknowledged.begin(), acknowledged.end(), flag.code) == acknowledged.end()) {
      open.push_back(flag.message);
    }
  }
  return open;
}

// Each refusal up to the insert returns before a row exists and leaves a live proposal pending, so
// the user can correct the input and confirm again.
core::Result<Task> confirm_delivery_proposal(const DeliveryStart& start, const std::string& projectPath,
                                             const std::string& sourcePath, Request request, const std::optional<std::string>& expectedBase,
                                             const std::optional<std::string>& proposalId,
                                             const std::optional<std::vector<std::string>>& ackFlags,
                                             const std::optional<std::string>& schedulerContext) {
  const std::shared_ptr<Delivery>& delivery = start.delivery;
  if (!delivery) return core::fail(kDeliveryStateMissing);

  core::Result<fs::path> source = gitdiff::canonical_work_dir(sourcePath);
  QUELT_RETURN_IF_ERROR(source);
  core::Result<fs::path> project = gitdiff::canonical_work_dir(projectPath);
  QUELT_RETURN_IF_ERROR(project);
  // A linked worktree and its main checkout share one main root, so the source may be a different
  // directory from the project.
  if (gitdiff::main_worktree_root(*source) != gitdiff::main_worktree_root(*project)) {
    return core::fail(kNotSameRepository);
  }
  QUELT_TRY(validate_delivery_request(request, *source));

  // Flags are screened on both branches; with a proposal, check_proposal does it after matching
  // session, project and source.
  if (proposalId) {
    QUELT_TRY(check_proposal(*delivery, start.engineering.get(), *proposalId, *project, *source, request, ackFlags));
  } else {
    QUELT_TRY(refuse_unacknowledged(request, ackFlags));
  }

  core::Result<std::string> base = check_source_base(*source, expectedBase);
  QUELT_RETURN_IF_ERROR(base);

  // The scheduler's id doubles as the task id, which lets its delivery be found in the store under
  // the same name.
  const std::string id = schedulerContext ? *schedulerContext : new_task_id();
  const std::string projectText = core::text::from_utf8_lossy(project->native());
  Record record = new_delivery_record(id, projectText, *source, *base, request, schedulerContext.has_value());
  const std::string requestKey = schedulerContext
                                     ? kSchedulerKeyPrefix + *schedulerContext
                                     : confirmed_request_key(projectText, source->native(), *base, record.request);

  core::Result<core::sqlite::Db> db = open_app_delivery_store();
  QUELT_RETURN_IF_ERROR(db);
  core::Result<std::string> data = serialize_delivery_record(record);
  QUELT_RETURN_IF_ERROR(data);
  core::Result<core::sqlite::Stmt> insert = db->prepare(kInsertTaskIfNewSql);
  QUELT_RETURN_IF_ERROR(insert);
  insert->bind(1, id).bind(2, projectText).bind(3, requestKey).bind(4, *data);
  QUELT_TRY(insert->run());
  // An existing key shows up as zero changed rows, not as an error. The count belongs to the last
  // statement on this connection, so read it before running another.
  const bool inserted = db->changes() == 1;

  // A repeat removes the proposal too, since a task for it is already stored.
  if (proposalId) remove_pending_proposal(*delivery, *proposalId);

  if (inserted) {
    core::Result<Task> started = start_background_delivery(start, std::move(record), false);
    if (!started && schedulerContext) interrupt_failed_scheduled_start(id, started.error());
    return started;
  }
  // For the scheduler a repeat is an error, as one approval pays for one run. A user's repeat
  // falls through and gets the first task back as it now stands in the store.
  if (schedulerContext) return core::fail(kApprovalConsumed);
  core::Result<std::string> existing = find_delivery_by_request_key(*db, requestKey);
  QUELT_RETURN_IF_ERROR(existing);
  core::Result<Record> first = deserialize_delivery_record(*existing);
  QUELT_RETURN_IF_ERROR(first);
  return std::move(first->task);
}

// The record is loaded first so that a grouped task is turned away before its cancel flag is
// touched. Success means the flag was raised, not that the run has ended.
core::Status cancel_delivery_task(const DeliveryStart& start, const std::string& taskId) {
  core::Result<Record> record = load_delivery_task(taskId);
  QUELT_RETURN_IF_ERROR(record);
  if (record->group_id) return core::fail(kCancelInGroup);
  if (!start.delivery || !cancel_running_delivery(*start.delivery, taskId)) return core::fail(kTaskNotRunning);
  return {};
}

core::Result<Task> auto_delivery_resume(const DeliveryStart& start, const std::string& taskId) {
  core::Result<Record> record = load_delivery_task(taskId);
  QUELT_RETURN_IF_ERROR(record);
  if (record->group_id) return core::fail(kResumeInGroup);
  if (record->task.scheduled) return core::fail(kResumeScheduled);
  // Queued, running and finished stages are all refused here, so a resume cannot start a second
  // run beside a waiting one.
  if (record->task.stage != stage::kPaused && record->task.stage != stage::kCanceled) {
    return core::fail(kNothingToResume);
  }
  // The flags were acknowledged for the request as it was confirmed; a stored request that no
  // longer matches its key was changed since, so its commands are screened again.
  core::Result<std::string> key = delivery_request_key(taskId);
  if (!key) return core::fail(key.error());
  const std::string confirmed = confirmed_request_key(record->task.projectPath, record->source.native(),
                                                      record->base, record->request);
  if (*key != confirmed) {
    // Resume has no way to receive acknowledgements, so passing none makes any danger flag in a
    // changed request refuse it.
    if (core::Status s = refuse_unacknowledged(record->request, std::nullopt); !s) return core::fail(s.error());
  }
  return start_background_delivery(start, std::move(*record), false);
}

core::Result<std::vector<Task>> auto_delivery_list(const std::string& projectPath) {
  core::Result<fs::path> project = gitdiff::canonical_work_dir(projectPath);
  QUELT_RETURN_IF_ERROR(project);
  // Rows hold the lossy UTF-8 text of the path. For valid UTF-8 that equals the native bytes, so
  // the lookup below matches; other paths are refused rather than listed as empty.
  if (!core::text::is_valid_utf8(project->native())) return core::fail(kListPathNotUtf8);
  core::Result<std::vector<Record>> records = list_delivery_tasks(project->native());
  QUELT_RETURN_IF_ERROR(records);
  std::vector<Task> tasks;
  tasks.reserve(records->size());
  for (Record& r : *records) tasks.push_back(std::move(r.task));
  return tasks;
}

}  // namespace quelt_lib::engineering::delivery
