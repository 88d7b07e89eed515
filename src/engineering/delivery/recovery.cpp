/*
 * Settles at start-up the tasks whose stored stage says that work was under way. Group nodes are
 * handled first, in one transaction that interrupts the active ones and pauses their groups. Then
 * each listed record is settled by itself, being restarted, given a resting stage or left alone. A
 * failure in the group pass is logged and does not keep the second pass from running.
 */
#include "engineering/delivery/recovery.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "engineering/delivery/groups/store.hpp"
#include "engineering/delivery/records.hpp"
#include "engineering/delivery/run_start.hpp"
#include "engineering/delivery/store.hpp"

namespace quelt_lib::engineering::delivery {

namespace {

// The stage list must match kActiveStages; a stage missing here would leave its nodes looking
// active with nothing running them.
constexpr const char* kActiveNodesSql =
    "SELECT t.data FROM current_delivery_nodes n JOIN tasks t ON t.id=n.task "
    "WHERE n.stage IN ('queued','coding','reviewing','verifying','committing')";

// All or nothing: one node that cannot be read or saved leaves every node and group as it was.
core::Status interrupt_group_nodes() {
  core::Result<core::sqlite::Db> db = open_delivery_store(core::app_data_dir());
  QUELT_RETURN_IF_ERROR(db);
  core::Result<core::sqlite::Transaction> tx = core::sqlite::Transaction::begin(*db);
  QUELT_RETURN_IF_ERROR(tx);
  // The rows are copied out and the statement closed before anything is saved. Updating tables
  // that a query is still stepping through can make SQLite skip rows or return them again.
  std::vector<std::string> texts;
  {
    core::Result<core::sqlite::Stmt> stmt = db->prepare(kActiveNodesSql);
    QUELT_RETURN_IF_ERROR(stmt);
    for (;;) {
      core::Result<core::sqlite::Step> step = stmt->step();
      QUELT_RETURN_IF_ERROR(step);
      if (*step == core::sqlite::Step::Done) break;
      texts.push_back(stmt->column_text(0));
    }
  }
  for (const std::string& text : texts) {
    core::Result<Record> record = deserialize_delivery_record(text);
    QUELT_RETURN_IF_ERROR(record);
    core::Status saved = groups::save_delivery_task(*db, *record, stage::kInterrupted, kNodeInterruptedDetail);
    if (!saved) return saved;
  }
  // Shares the transaction with the saves above, so interrupted nodes and paused groups become
  // visible together.
  if (core::Status paused = pause_waiting_groups(*db); !paused) return paused;
  return tx->commit();
}

void settle_plain_task(const DeliveryStart& start, Record& record) {
  // A reference into the record, which is moved away when the task restarts; it must not be read
  // after that call.
  const std::string& at = record.task.stage;
  if (record.task.scheduled) {
    if (is_active_stage(at)) (void)set_task_stage(record, stage::kInterrupted, kScheduledInterruptedDetail);
    return;
  }
  // Coding and verifying are kept out of the restart because their old process may still be alive
  // and working in the same folder. Stages named in neither branch, such as ready or completed,
  // stay untouched.
  if (at == stage::kQueued || at == stage::kReviewing || at == stage::kCommitting || at == stage::kInterrupted) {
    (void)start_background_delivery(start, std::move(record), false);
  } else if (at == stage::kCoding || at == stage::kVerifying) {
    (void)set_task_stage(record, stage::kPaused, kCrashPausedDetail);
  }
}

}  // namespace

// A running group with no waiting node keeps its mode, since it has nothing left to dispatch.
core::Status pause_waiting_groups(core::sqlite::Db& db) {
  return db.exec(
      "UPDATE delivery_groups SET mode='paused' WHERE mode='running' AND EXISTS(SELECT 1 FROM "
      "current_delivery_nodes n WHERE n.parent=delivery_groups.id AND n.stage='waiting')");
}

void recover_delivery_tasks(const DeliveryStart& start) {
  if (core::Status s = interrupt_group_nodes(); !s) core::log_line("任务组恢复失败：%s", s.error().c_str());
  core::Result<std::vector<Record>> records = list_delivery_tasks(std::nullopt);
  if (!records) return;
  for (Record& record : *records) settle_plain_task(start, record);
}

}  // namespace quelt_lib::engineering::delivery
