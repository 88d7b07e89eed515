// The engineering-mode records of the agy terminals, in memory only: per tab the project folder,
// the hook token, the confirmed conversation and the current batch, and the one road by which a
// change of a record reaches the front end, the phones and the lesson-candidate worker.
//
// Lock order: `emitLock` before `tabs.mu`, and `tabs.mu` before the configuration lock of
// AppState. Nothing emits while holding `tabs.mu`.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "state/app_state.hpp"

namespace quelt_lib::engineering {

inline constexpr const char* kCoverageText =
    "门禁仅检查此桌面会话 agy 的 write_file / edit_file。Hook 未启用、超时或故障可能放行。命令、MCP、外部进程和其他写入入口未受此门禁约束。agy 原生审批和沙箱仍生效。";
inline constexpr const char* kAwaitingApproval = "等待用户审批";
inline constexpr const char* kOutcomeStale = "工作树改动已使结果失效，请重新执行";
inline constexpr const char* kContinuationCancelled = "已取消本轮续跑";

enum class EngineeringMode { Eng, Lite };
std::string_view mode_name(EngineeringMode mode);  // "ENG" or "LITE"

struct Finding {
  std::string severity;  // "blocking" or "advisory"
  std::string title;
  std::string explanation;
  std::string path;
  uint64_t line = 0;
  std::string quote;
};

struct CheckOutcome {
  std::string status;  // pending, running, passed, failed, canceled, completed, stale
  std::string detail;
  std::vector<Finding> findings;
  std::optional<std::string> revision;
  // One code per acceptance command that ran to its end (none: a signal ended it). Read by the
  // lesson candidates, never shown.
  std::vector<std::optional<int32_t>> codes;
};

// status, detail, findings, revision (null when absent); `codes` is left out.
core::json::ordered_json check_outcome_json(const CheckOutcome& outcome);

struct ScopeEntry {
  std::string path;  // absolute, under the record's root
  bool isDir = false;
};

struct BatchApproval {
  std::string plan;
  std::vector<ScopeEntry> scope;
  std::vector<std::vector<std::string>> commands;
};

// Only ever set to true; a new run installs a new flag.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
void set_cancel(const CancelFlag& flag);

struct EngineeringBatch {
  std::string batchId;
  CheckOutcome verification;
  CheckOutcome review;
  std::string notice;
  std::optional<BatchApproval> approval;  // never replaced within a batch
  CancelFlag cancelFlag;                  // present while a check runs
  EngineeringMode approvalMode = EngineeringMode::Eng;
  bool verifying = false;
  bool continuationArmed = false;
  bool continuationClosed = false;
  bool writeDenied = false;
};

struct TabEngineering {
  std::string root;  // canonical
  std::string hookToken;
  std::string conversation;
  std::optional<EngineeringBatch> batch;
  std::set<std::string> pendingWriteIds;
  bool hookSeen = false;
};

struct Engineering {
  Locked<std::map<std::string, TabEngineering>> tabs;
  std::mutex emitLock;  // guards nothing: one emission at a time
};

// A fresh batch: new id, both outcomes "pending", notice kAwaitingApproval, every flag false.
EngineeringBatch new_pending_batch(EngineeringMode mode);
// An outcome with a revision becomes "stale" (kOutcomeStale, no findings, codes or revision); one
// without is left as it is.
void mark_outcome_stale(CheckOutcome& outcome);

struct EngineeringSnapshot {
  std::string tabId;
  std::string root;
  std::string conversation;
  bool hookSeen = false;
  std::optional<std::string> batchId;
  std::string mode;                         // "VERIFY", "ENG", "LITE"; "" without a batch
  std::optional<std::string> approvalMode;  // null without a batch
  bool approved = false;
  bool writeDenied = false;
  std::vector<std::string> scope;
  std::string notice;
  CheckOutcome verification;
  CheckOutcome review;
  bool running = false;
};

// The snapshot's keys in their fixed order, coverage among them.
core::json::ordered_json snapshot_json(const EngineeringSnapshot& snapshot);

// Under the tabs lock; nothing when the tab has no record.
std::optional<EngineeringSnapshot> engineering_snapshot(Engineering& engineering, const std::string& tabId);

// The phone's map: tab id -> {mode, approved, hookSeen, writeDenied, verification, review} for
// every record with a batch.
core::json::ordered_json engineering_state_json(Engineering& engineering);

// Publishes the tab's state: the BatchOutcome of an approved batch without a check in flight,
// the `engineering-state` event, then the phone frame. Takes emitLock, then the tabs lock twice.
void emit_engineering_state(Engineering& engineering, const std::string& tabId);

// A new record for a started terminal, replacing an earlier one; the replaced batch's check in
// flight is told to stop. The caller emits.
void register_engineering_tab(Engineering& engineering, const std::string& tabId, const std::string& root,
                              const std::string& hookToken);

// Removes the record when no token is given or the token is the record's, stopping its check in
// flight; true when removed. The caller emits.
bool remove_engineering_tab(Engineering& engineering, const std::string& tabId,
                            const std::optional<std::string>& hookToken);

// With a batch: the continuation is closed, the notice kContinuationCancelled, a check in flight
// told to stop; true. Without a record or batch: false. The caller emits on true.
bool cancel_engineering_continuation(Engineering& engineering, const std::string& tabId);

// Read only, for the delivery bridge: the root when the token is the record's (compared in
// constant time), and whether the tab has a record at all.
std::optional<std::string> terminal_root_for_token(Engineering& engineering, const std::string& tabId,
                                                   const std::string& token);
bool tab_has_engineering(Engineering& engineering, const std::string& tabId);

// Hands the terminals' four operations to the terminal layer, each reaching the Engineering of
// the process-wide registry.
void install_engineering_link();

}  // namespace quelt_lib::engineering
