/*
 * Moves waiting group nodes to queued and starts them, one at a time, until the limit is reached
 * or none is due. Choosing a node and marking it queued is one transaction; checking and starting
 * it happens after the commit but still under the group lock, so two dispatches cannot interleave.
 * A node that fails its check or its start is parked as paused with the reason, and its group's
 * notice is refreshed once the lock is released. The retrying variant repeats the whole pass when
 * it fails.
 */
#include "engineering/delivery/groups/dispatch.hpp"

#include <chrono>
#include <optional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "core/json.hpp"
#include "core/replaceable.hpp"
#include "core/sqlite.hpp"
#include "engineering/delivery/delivery.hpp"
#include "engineering/delivery/groups/store.hpp"
#include "engineering/delivery/run_start.hpp"
#include "engineering/delivery/store.hpp"
#include "ipc/ui_events.hpp"
#include "state/app_state.hpp"
#include "state/state_registry.hpp"

namespace quelt_lib::engineering::delivery {

namespace {

using core::sqlite::Db;
using core::sqlite::Transaction;

constexpr const char* kNoDeliveryState = "自动交付状态不可用";

// Four pauses mean at most five passes and 1.5 seconds of waiting in total.
constexpr std::chrono::milliseconds kRetryPauses[] = {std::chrono::milliseconds(100), std::chrono::milliseconds(200),
                                                      std::chrono::milliseconds(400), std::chrono::milliseconds(800)};

// Allocated once and not deleted, so the slot is still there for threads that run during static
// destruction.
core::Replaceable<GroupNodeStarter>& starter_slot() {
  static auto* starter = new core::Replaceable<GroupNodeStarter>;
  return *starter;
}

core::Result<Task> start_node(const DeliveryStart& start, Record record) {
  // Holding the shared_ptr keeps the function alive through the call, even if another thread
  // replaces the starter meanwhile.
  std::shared_ptr<const GroupNodeStarter> starter = starter_slot().get();
  if (starter && *starter) return (*starter)(std::move(record));
  return start_background_delivery(start, std::move(record), false);
}

// One pass: the record of the node it moved to queued, nothing when no node is due.
core::Result<std::optional<Record>> pick_next_node(Db& db) {
  // Count, pick and update share one transaction, so the limit still holds when the node is
  // marked. The early returns leave without a commit and change nothing.
  core::Result<Transaction> tx = Transaction::begin(db);
  QUELT_RETURN_IF_ERROR(tx);
  {
    core::Result<core::sqlite::Stmt> count = db.prepare(kCountActiveGroupNodesSql);
    QUELT_RETURN_IF_ERROR(count);
    core::Result<core::sqlite::Step> step = count->step();
    QUELT_RETURN_IF_ERROR(step);
    if (*step == core::sqlite::Step::Row && count->column_int(0) >= kMaxActiveGroupNodes) return std::optional<Record>();
  }
  std::string data;
  {
    core::Result<core::sqlite::Stmt> pick = db.prepare(kPickGroupNodeSql);
    QUELT_RETURN_IF_ERROR(pick);
    core::Result<core::sqlite::Step> step = pick->step();
    QUELT_RETURN_IF_ERROR(step);
    if (*step == core::sqlite::Step::Done) return std::optional<Record>();
    data = pick->column_text(0);
  }
  core::Result<Record> record = deserialize_delivery_record(data);
  QUELT_RETURN_IF_ERROR(record);
  // Once queued, the node counts as active and no longer as waiting. With one node active and two
  // waiting, this pass brings the count to 2 and the next pass returns nothing.
  QUELT_TRY(groups::save_delivery_task(db, *record, stage::kQueued, kPreparingWorktree));
  QUELT_TRY(tx->commit());
  return std::optional<Record>(std::move(*record));
}

// A node that cannot start safely never stays queued: it is parked with the reason.
core::Status park_node(const std::string& taskId, const std::string& reason) {
  core::Result<Record> record = load_delivery_task(taskId);
  QUELT_RETURN_IF_ERROR(record);
  return finish_delivery_task(*record, stage::kPaused, reason);
}

}  // namespace

void set_group_node_starter(GroupNodeStarter starter) { starter_slot().set(std::move(starter)); }

core::Status dispatch_group_nodes() {
  std::shared_ptr<Delivery> delivery = app_registry().try_get<Delivery>();
  std::shared_ptr<AppState> app = app_registry().try_get<AppState>();
  if (!delivery || !app) return core::fail(kNoDeliveryState);
  // A set, so a group with several parked nodes is refreshed once.
  std::set<std::string> toRefresh;
  {
    std::lock_guard lock(groups::group_lock());
    core::Result<Db> db = open_app_delivery_store();
    QUELT_RETURN_IF_ERROR(db);
    // The loop ends because every pass takes one node out of waiting. A parked node is paused,
    // which the count leaves out, so its place is free for the next pass.
    while (!delivery->stopping.load(std::memory_order_acquire)) {
      core::Result<std::optional<Record>> picked = pick_next_node(*db);
      QUELT_RETURN_IF_ERROR(picked);
      if (!*picked) break;
      Record& record = **picked;
      // Copied now because the record is moved into start_node, while parking and the refresh
      // still need the ids.
      const std::string taskId = record.task.id;
      const std::string groupId = record.group_id.value_or("");
      core::Status started = groups::revalidate_group_node(*app, record);
      if (started) {
        core::Result<Task> task = start_node({delivery, app, nullptr}, std::move(record));
        if (!task) started = core::fail(task.error());
      }
      if (!started) {
        if (core::Status s = park_node(taskId, started.error()); !s) return s;
        toRefresh.insert(groupId);
      }
    }
  }
  for (const std::string& groupId : toRefresh) {
    if (core::Status s = groups::refresh_group_notice(*app, groupId); !s) return s;
  }
  // Sent after every pass that gets this far, even if no node was started. The id is the fixed
  // word "groups", not a task id.
  ipc::emit_ui_event(ipc::events::kDeliveryChanged,
                     core::json::ordered_json{{"id", "groups"}, {"projectPath", ""}, {"stage", "refresh"}});
  return {};
}

core::Status dispatch_group_nodes_retrying() {
  core::Status result = dispatch_group_nodes();
  for (std::chrono::milliseconds pause : kRetryPauses) {
    if (result) break;
    std::shared_ptr<Delivery> delivery = app_registry().try_get<Delivery>();
    // Checked before each pause, so quitting is not held up by the pauses still to come.
    if (delivery && delivery->stopping.load(std::memory_order_acquire)) break;
    std::this_thread::sleep_for(pause);
    result = dispatch_group_nodes();
  }
  return result;
}

}  // namespace quelt_lib::engineering::delivery
