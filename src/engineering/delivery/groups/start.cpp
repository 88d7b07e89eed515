/*
 * Turns a confirmed preview into a stored group and then has its nodes dispatched. The preview's
 * token becomes the group's id, which makes a start repeatable: once the row exists, another call
 * with that token skips confirmation and creation and only dispatches. Creation validates the
 * request again and writes the group, its tasks and its node rows in one transaction. The preview
 * is copied out first and removed only after creation succeeded, so a failed start can be repeated
 * with the same token until the preview expires.
 */
#include "engineering/delivery/groups/start.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "core/text.hpp"
#include "engineering/delivery/admission.hpp"
#include "engineering/delivery/groups/dispatch.hpp"
#include "engineering/delivery/groups/preview.hpp"
#include "engineering/delivery/groups/store.hpp"
#include "engineering/delivery/groups/validation.hpp"
#include "engineering/delivery/store.hpp"

namespace quelt_lib::engineering::delivery::groups {

namespace {

using core::sqlite::Db;
using core::sqlite::Transaction;

core::Result<bool> group_exists(Db& db, const std::string& id) {
  core::Result<core::sqlite::Stmt> stmt = db.prepare("SELECT EXISTS(SELECT 1 FROM delivery_groups WHERE id=?)");
  QUELT_RETURN_IF_ERROR(stmt);
  stmt->bind(1, id);
  core::Result<core::sqlite::Step> step = stmt->step();
  QUELT_RETURN_IF_ERROR(step);
  // SELECT EXISTS yields one row either way, so the answer is in the column, 0 or 1, and not in
  // whether a row came back.
  return *step == core::sqlite::Step::Row && stmt->column_int(0) != 0;
}

core::Result<std::string> dispatched(std::string token) {
  // If this fails, the error is returned although the group is already stored. Calling start again
  // with the token finds the group and comes straight back here.
  QUELT_TRY(dispatch_group_nodes());
  return token;
}

}  // namespace

bool same_text_list(const std::vector<std::string>& a, const std::vector<std::string>& b) { return a == b; }

bool same_flag_list(const std::vector<Flag>& a, const std::vector<Flag>& b) {
  // Order matters, as flags are compared pair by pair. Passing both ends makes lists of different
  // lengths unequal instead of reading past the shorter one.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const Flag& x, const Flag& y) { return x.code == y.code && x.message == y.message; });
}

std::string group_node_request_key(const std::string& groupId, uint64_t position, uint64_t attempt) {
  // Group "g", position 0 and attempt 1 give "group:g:0:1", so each attempt of a node has a key of
  // its own.
  return "group:" + groupId + ":" + std::to_string(position) + ":" + std::to_string(attempt);
}

// Group, stage and detail are set before serializing, so that the saved data contains them. The
// task row and the node row belong together, so call this inside a transaction; otherwise a
// failure of the second insert would leave a task no node refers to.
core::Status insert_group_node(Db& db, const std::string& groupId, uint64_t position, uint64_t attempt,
                               Record& record) {
  record.group_id = groupId;
  record.task.stage = stage::kWaiting;
  record.task.detail = kWaitingForDispatch;
  const std::string key = group_node_request_key(groupId, position, attempt);
  core::Result<std::string> data = serialize_delivery_record(record);
  QUELT_RETURN_IF_ERROR(data);
  core::Result<core::sqlite::Stmt> task = db.prepare("INSERT INTO tasks(id,project,request_key,data) VALUES(?,?,?,?)");
  QUELT_RETURN_IF_ERROR(task);
  task->bind(1, record.task.id).bind(2, record.task.projectPath).bind(3, key).bind(4, *data);
  if (core::Status s = task->run(); !s) return s;
  core::Result<core::sqlite::Stmt> node =
      db.prepare("INSERT INTO delivery_nodes(parent,position,attempt,task) VALUES(?,?,?,?)");
  QUELT_RETURN_IF_ERROR(node);
  node->bind(1, groupId)
      .bind(2, static_cast<int64_t>(position))
      .bind(3, static_cast<int64_t>(attempt))
      .bind(4, record.task.id);
  return node->run();
}

core::Status create_delivery_group(Db& db, const GroupPreviewEntry& entry, const std::vector<std::string>& ackFlags,
                                   const core::MonotonicClock& clock) {
  if (preview_expired(clock, entry.created)) return core::fail(kPreviewExpired);
  const GroupValidation& seen = entry.validated;
  for (const Flag& flag : seen.flags) {
    // Matched by code alone: one acknowledged code covers each flag that carries it, and extra
    // codes in the list are ignored.
    if (std::find(ackFlags.begin(), ackFlags.end(), flag.code) == ackFlags.end()) {
      return core::fail(kAcknowledgeEveryFlag);
    }
  }
  // The source may have changed since the preview was shown. This second result is only compared
  // with what the user saw; the rows are written from the first. It runs before the transaction
  // begins, which keeps the transaction short.
  core::Result<GroupValidation> again = validate_group_request(entry.project, entry.source, entry.goal, entry.requests,
                                                               seen.dependencies, seen.integration_commands);
  QUELT_RETURN_IF_ERROR(again);
  if (again->base != seen.base || !same_text_list(again->excluded, seen.excluded) ||
      !same_flag_list(again->flags, seen.flags)) {
    return core::fail(kPreviewChanged);
  }

  core::Result<Transaction> tx = Transaction::begin(db);
  QUELT_RETURN_IF_ERROR(tx);
  if (!core::text::is_valid_utf8(entry.source)) return core::fail(kSourcePathNotUtf8);
  core::Result<core::sqlite::Stmt> insert = db.prepare(
      "INSERT INTO delivery_groups(id,project,source,goal,base,mode)\n"
      "        VALUES(?,?,?,?,?,'running') ON CONFLICT(id) DO NOTHING");
  QUELT_RETURN_IF_ERROR(insert);
  insert->bind(1, seen.token).bind(2, entry.project).bind(3, entry.source).bind(4, entry.goal).bind(5, seen.base);
  if (core::Status s = insert->run(); !s) return s;
  // No inserted row means the id was already taken, so the nodes must not be added a second time.
  if (db.changes() == 0) return tx->commit();

  std::vector<Request> nodes = entry.requests;
  const bool withIntegration = !seen.integration_commands.empty();
  if (std::optional<Request> item = integration_acceptance_item(seen.integration_commands, entry.requests)) {
    nodes.push_back(std::move(*item));
  }
  for (size_t i = 0; i < nodes.size(); ++i) {
    Record record = new_delivery_record(new_task_id(), entry.project, entry.source, seen.base, nodes[i], false);
    // Without integration commands the records get no dag, and the hand-off then passes them
    // through unchanged.
    if (withIntegration) {
      // The integration item is appended after the requests. With 3 requests it sits at index 3,
      // while 0 to 2 take their dependencies from the preview.
      const bool integration = i == entry.requests.size();
      record.dag = Step{};
      record.dag->dependencies = integration ? all_node_positions(entry.requests.size()) : seen.dependencies[i];
      record.dag->integration = integration;
    }
    if (core::Status s = insert_group_node(db, seen.token, i, 1, record); !s) return s;
  }
  return tx->commit();
}

core::Result<std::string> start_delivery_group(AppState& app, Delivery& delivery, const std::string& token,
                                               const std::vector<std::string>& ackFlags, bool independent,
                                               bool baseline) {
  core::Result<Db> db = open_app_delivery_store();
  QUELT_RETURN_IF_ERROR(db);
  {
    // Held from the existence check through creation, so two starts with the same token cannot
    // both create the group. The scope ends before the dispatch.
    std::unique_lock lock(group_lock());
    core::Result<bool> exists = group_exists(*db, token);
    QUELT_RETURN_IF_ERROR(exists);
    if (!*exists) {
      if (!independent || !baseline) return core::fail(kConfirmDependenciesAndBase);
      GroupPreviewEntry entry;
      {
        std::lock_guard previews(delivery.group_previews.mu);
        auto it = delivery.group_previews.value.find(token);
        if (it == delivery.group_previews.value.end()) return core::fail(kPreviewGone);
        // A copy, so that this mutex is free again while the request is validated and written
        // below.
        entry = it->second;
      }
      QUELT_TRY(ensure_group_project_registered(app, entry.project));
      QUELT_TRY(create_delivery_group(*db, entry, ackFlags, *delivery.clock));
      std::lock_guard previews(delivery.group_previews.mu);
      take_group_preview(delivery.group_previews.value, token);
    }
  }
  return dispatched(token);
}

}  // namespace quelt_lib::engineering::delivery::groups
