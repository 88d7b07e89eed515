// How a delivery request becomes a stored, running task, whether the user started it in the panel,
// confirmed an agent's proposal or the scheduler approved it; and the task commands beside it:
// cancel, resume and the project's list.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "engineering/delivery/records.hpp"
#include "engineering/delivery/run_start.hpp"
#include "evolution/review_store.hpp"

namespace quelt_lib::engineering::delivery {

inline constexpr const char* kNotSameRepository = "当前工作区与选定项目不属于同一仓库";
inline constexpr const char* kFlagsNeedAck = "以下危险项需要逐项确认后才能启动：\n";
inline constexpr const char* kProposalGone = "提议已失效，请让 agy 重新提议";
inline constexpr const char* kProposalSessionEnded = "提议所在的会话已结束，请让 agy 重新提议";
inline constexpr const char* kProposalOtherProject = "提议不属于当前项目";
inline constexpr const char* kProposalOtherSource = "提议来自另一个工作区，请回到提议所在的会话工作区再确认";
inline constexpr const char* kApprovalConsumed = "此运行已启动，不能重复消费审批";
inline constexpr const char* kCancelInGroup = "请在并行任务组内取消";
inline constexpr const char* kTaskNotRunning = "此任务当前未运行";
inline constexpr const char* kResumeInGroup = "请在并行任务组内重试";
inline constexpr const char* kResumeScheduled = "请从任务中心重新运行并确认";
inline constexpr const char* kNothingToResume = "此任务当前无需恢复";
inline constexpr const char* kListPathNotUtf8 = evolution::kProjectPathUnrecognised;

// A new random UUID v4, lower case and hyphenated.
std::string new_task_id();

// A task as admission stores it: queued, engines defaulted to agy, nothing run yet.
Record new_delivery_record(const std::string& id, const std::string& project, const std::filesystem::path& source,
                           const std::string& base, const Request& request, bool scheduled);

// In flag order, the messages of the request's danger flags whose code was not acknowledged.
std::vector<std::string> unacknowledged_flags(const Request& request, const std::vector<std::string>& acknowledged);

// Checks, stores and starts one task; the same request on the same base answers the task made the
// first time and starts nothing. `schedulerContext`: the scheduler's delivery id, already
// registered as running.
core::Result<Task> confirm_delivery_proposal(const DeliveryStart& start, const std::string& projectPath, const std::string& sourcePath,
                                             Request request, const std::optional<std::string>& expectedBase,
                                             const std::optional<std::string>& proposalId,
                                             const std::optional<std::vector<std::string>>& ackFlags,
                                             const std::optional<std::string>& schedulerContext);

// Raises the running task's cancel flag; the run itself writes how it ended.
core::Status cancel_delivery_task(const DeliveryStart& start, const std::string& taskId);

// Starts a paused or canceled task again with its stored id, request and base.
core::Result<Task> auto_delivery_resume(const DeliveryStart& start, const std::string& taskId);

// The project's tasks newest first, group nodes left out.
core::Result<std::vector<Task>> auto_delivery_list(const std::string& projectPath);

}  // namespace quelt_lib::engineering::delivery
