// The write gate: every post to /quelt-hook is shown to it before the hook server's own handling.
// It authenticates the post against the tab's record, keeps the confirmed conversation, decides on
// agy's write_file and edit_file under the current batch and gives the end-of-turn reminder once.
#pragma once

#include <string>

#include "core/json.hpp"
#include "engineering/engineering.hpp"
#include "hooks/neighbours.hpp"

namespace quelt_lib::engineering {

inline constexpr const char* kHookUnconfirmed = "无法确认 Hook 的会话或工作目录";
inline constexpr const char* kNotApproved = "请先在工程模式审批本批次";
inline constexpr const char* kVerifyPausesWrites = "VERIFY 阶段暂停受支持的源码写入，请先恢复实施";
inline constexpr const char* kNoTargetFile = "无法解析此写入工具的 TargetFile";
inline constexpr const char* kNoCallId = "写入 Hook 缺少调用 ID";
inline constexpr const char* kTargetUnsafe = "写入路径越界或无法安全定位";
inline constexpr const char* kTargetOutsideScope = "目标文件超出已批准范围";
inline constexpr const char* kWriteAllowed = "受支持的写入已通过工程范围检查";
inline constexpr const char* kWriteToolFailed = "写入工具报告失败，请检查 agy 输出";
inline constexpr const char* kReminderGiven = "已提醒收尾，等待编排者运行 VERIFY";
inline constexpr const char* kReminder =
    "本批次仍需编排者验收。请只汇报实际改动和待执行的验收项，提醒用户在栏头点击 VERIFY，不要代替用户批准、重复实施或宣称验收通过。";
inline constexpr const char* kAgyCancelled = "agy 已取消，本轮不会续跑";

// `token`: the X-QUELT-Hook-Token header ("" without one); `eventName`: the payload's
// hookEventName. Runs under one hold of the tabs lock and never emits: the hook server emits
// after answering when `changed` is set.
hooks::GateReply engineering_hook_gate(Engineering& engineering, const std::string& tabId, const std::string& token,
                                       const std::string& eventName, const core::json::Value& payload);

// Installs the gate as the hook server's engineeringGate, over the process-wide registry.
void install_engineering_gate();

}  // namespace quelt_lib::engineering
