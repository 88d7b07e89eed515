// Sending a rejected delivery card back for a revision inside the rejected task's authority: the
// plan checks that the card still matches the stored task exactly and carries a token of all it
// depends on; the start derives the plan again, refuses any change, records the dispatch and hands
// the revised task to the background runner.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "engineering/common/policy.hpp"
#include "engineering/delivery/records.hpp"
#include "engineering/delivery/run_start.hpp"
#include "engineering/delivery/validation.hpp"

namespace quelt_lib::review {

inline constexpr const char* kNotRejectedDelivery = "仅可修订当前项目已退回的交付任务";
inline constexpr const char* kRevisionPathUnsupported = "项目路径格式不支持";
inline constexpr const char* kReviewStale = "审核已过期或任务不支持直接修订，请查看原任务";
inline constexpr const char* kCheckReason = "请检查修订意见";
inline constexpr const char* kNoWorktree = "缺少原任务工作树";
inline constexpr const char* kWorktreeOwner = "工作树归属不匹配";
inline constexpr const char* kExtraChanges = "已提交任务存在额外改动，请先核对";
inline constexpr const char* kNoReviewedCommit = "缺少已审核提交";
inline constexpr const char* kTreeChanged = "审核后工作树已变化，请重新验收";
inline constexpr const char* kPlanChanged = "修订计划已变化，请重新核对";
inline constexpr const char* kAckEachRisk = "请逐项确认风险：";
inline constexpr const char* kDispatchExists = "派发记录写入失败或已存在，请刷新核对";
inline constexpr const char* kTaskMoved = "原任务已更新或已派发，请刷新收件箱";
inline constexpr const char* kRevisionDetail = "已确认修订，等待执行";
inline constexpr const char* kFeedbackPrefix = "人工退回意见（仅限原授权范围）：";
inline constexpr const char* kRevisionItemPrefix = "修订要求：";

inline constexpr const char* kRejectedEpisodeSql =
    "SELECT task_id,reason FROM episodes WHERE project_key=? AND id=? AND source='delivery' AND "
    "human_verdict='rejected' AND stage IN ('ready','completed') AND length(trim(reason))>0";

struct RevisionPlan {
  std::string token;
  std::string taskId;
  std::string goal;
  std::string reason;
  std::vector<std::string> scope;
  std::vector<std::string> acceptance;
  std::vector<std::vector<std::string>> commands;
  std::vector<engineering::delivery::Flag> flags;
  bool newWorktree = false;
  std::string base;
  engineering::delivery::Record record;  // as loaded; the start works on this copy
};

core::json::ordered_json revision_plan_json(const RevisionPlan& plan);

// The compact JSON array [card id, reason, base, record text] that the token hashes.
std::string revision_token_text(std::string_view cardId, std::string_view reason, std::string_view base,
                                std::string_view recordText);

// The worktree's changed paths through the review gate of the given allowed paths.
core::Status check_revision_scope(const std::filesystem::path& worktree,
                                  const std::vector<engineering::delivery::AllowedPath>& allowed);

// `state` null: kAppNotReady.
core::Result<RevisionPlan> plan_revision(const std::shared_ptr<AppState>& state, std::string_view projectPath,
                                         std::string_view cardId);
// The id of the task that runs the revision.
core::Result<std::string> create_revision_task(const engineering::delivery::DeliveryStart& start,
                                               std::string_view projectPath, std::string_view cardId,
                                               std::string_view token, const std::vector<std::string>& ackFlags);

}  // namespace quelt_lib::review
