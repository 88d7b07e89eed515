// The engineering batch commands of a terminal tab (status, begin, approve, resume, run, cancel,
// handoff), and the start of engineering mode: its command bodies, the terminals' link and the
// hook server's write gate.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "engineering/engineering.hpp"

namespace quelt_lib::engineering {

inline constexpr const char* kNoDesktopSession = "请先启动桌面会话";
inline constexpr const char* kSessionClosed = "会话已关闭";
inline constexpr const char* kBatchChanged = "实施批次已变化";
inline constexpr const char* kNoHookYet = "尚未收到此会话的 agy Hook，请检查现有 Hooks 设置";
inline constexpr const char* kAlreadyApproved = "该批次已审批。变更批准范围时请开启新批次";
inline constexpr const char* kApprovalInvalid = "请填写计划或任务说明、允许路径及有效的验收命令参数数组";
inline constexpr const char* kSlashContradicts = "请用末尾斜杠区分目录范围：";
inline constexpr const char* kWaitForWriteOrCheck = "请等待当前写入或检查结束";
inline constexpr const char* kWaitForCheck = "请先等待检查结束或取消检查";
inline constexpr const char* kApproveFirst = "请先批准实施批次";
inline constexpr const char* kVerifyFirst = "请先在当前 Worktree 完成 VERIFY";
inline constexpr const char* kApprovedNotice = "本批次已批准，可以实施";
inline constexpr const char* kResumedNotice = "已恢复本批次实施，收尾前须重跑 VERIFY";
inline constexpr const char* kRunningCommands = "正在执行已批准的验收命令";
inline constexpr const char* kPreparingReview = "正在准备独立只读评审";

inline constexpr size_t kMaxPlanBytes = 131072;
// Each path trimmed and resolved inside the root in the given order; a trailing "/" makes a folder
// entry, and an existing path must be of the kind its slash says. The first refusal decides.
core::Result<std::vector<ScopeEntry>> validate_scope_entries(const std::filesystem::path& root,
                                                             const std::vector<std::string>& paths);

// The command bodies, the terminals' link and the write gate.
void install_engineering_commands();

}  // namespace quelt_lib::engineering
