// The approval of a pending delivery run: consumed once, after everything the user was shown (the
// task, its folders, the expert's revision, the base commit, the request and its danger flags) is
// checked again; then the run's request starts as a background delivery under the run's id.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "engineering/delivery/records.hpp"
#include "scheduler/records.hpp"
#include "scheduler/validation.hpp"

namespace quelt_lib::scheduler {

inline constexpr const char* kApprovalSpent = "审批已失效或已消费";
inline constexpr const char* kNoExpertRevision = "缺少专家版本，请重新运行任务";
inline constexpr const char* kExpertChanged = "专家已修改或删除，请重新运行任务";
inline constexpr const char* kSnapshotChanged = "任务、工作目录、专家或仓库基线已改变，请重新运行";
inline constexpr const char* kNoRequest = "缺少请求";
inline constexpr const char* kNoBase = "缺少基线";
inline constexpr const char* kFlagsToAcknowledge = "以下危险项需要逐项确认：";
inline constexpr const char* kDelivering = "后台交付中";

// What the command hands to the consume.
struct ApprovalContext {
  std::vector<std::string> ackFlags;
  core::Result<ValidatedTask> validated;  // the task in its state at the command's start
  std::string projectPath;
  std::optional<std::string> expertId;
  std::optional<core::json::ordered_json> expert;
  core::sqlite::Db* db = nullptr;
  std::string runId;
  SchedulerApp app;
};

// The compact text two requests are compared by; "null" for none.
std::string request_json(const std::optional<Request>& request);

// The consume, under the experts lock (when the run names an expert) and one write transaction,
// then the delivery start. A start that fails marks the run failed.
core::Result<engineering::delivery::Task> consume_run_approval(ApprovalContext& context);

// The boundaries of an approval, for tests that put a tick between them: the expert checked, the
// consume committed, the delivery started (or its failure recorded).
enum class ApprovalPhase { Checked, Consumed, Started };
void set_approval_phase_hook(std::function<void(ApprovalPhase)> hook);

// The command: first refusals outside a transaction, the run registered as a running delivery
// (removed again on every failure), then the consume.
core::Result<engineering::delivery::Task> scheduler_approve(const SchedulerApp& app, const std::string& runId,
                                                            const std::vector<std::string>& ackFlags);

}  // namespace quelt_lib::scheduler
