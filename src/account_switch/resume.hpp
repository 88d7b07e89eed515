// Moving a switch on once the login changed: a hand-off restarts its source session under the new
// login, a login-only switch is confirmed from what the login terminal itself proved, an
// inaccessible session turns the hand-off back to the source account, or ends it with a summary
// for a new session.
#pragma once

#include <optional>
#include <string>

#include "account_switch/account_switch_store.hpp"
#include "core/result.hpp"

namespace quelt_lib::account_switch {

inline constexpr const char* kResumeLoginOnly = "当前操作为仅切换本机登录，不包含需要恢复的原会话。";
inline constexpr const char* kResumeNoSource = "缺少原会话信息，无法恢复。";
inline constexpr const char* kResumeProbing = "正在用官方命令核验登录结果，请稍候几秒再恢复原会话。";
inline constexpr const char* kResumeSessionsRun = "仍有运行中的本机 agy 会话未退出，请先退出后再恢复原会话。";
inline constexpr const char* kResumeNoTarget = "此接续未指定目标邮箱或已结束，请重新发起。";
inline constexpr const char* kResumeWrongStage = "当前阶段不能直接恢复原会话。";
inline constexpr const char* kResumeLoginFirst = "请先通过官方换登终端完成登录操作。";
inline constexpr const char* kDetailResumeHostMismatch =
    "当前实测本机登录为 {}，与目标账号 {} 不符；待发队列保持暂停，请在换登终端切换到目标账号。";
inline constexpr const char* kDetailResumeStarted = "正在恢复原会话，等待目标身份、原会话 ID 与输入就绪三项信号核验。";

inline constexpr const char* kConfirmHandoff = "接续任务请通过恢复原会话完成身份与会话核验。";
inline constexpr const char* kConfirmLoginFirst = "请先通过官方换登终端登录，再核验当前身份。";
inline constexpr const char* kDetailConfirmUnproven =
    "还未能核实登录的账号：agy 尚未报告当前账号的邮箱。请在换登终端完成登录，再点「刷新登录状态」；点「确认本机登录」本身不会把账号记为已核实。";
inline constexpr const char* kDetailConfirmDone = "本机 agy 登录已核验为 {}，后续新建会话将使用该账号。";
inline constexpr const char* kDetailConfirmMismatch = "当前实测登录身份为 {}，与目标账号 {} 不符，请继续在官方换登终端切换。";

inline constexpr const char* kBackNoRecord = "当前没有可回退的账号切换记录。";
inline constexpr const char* kBackWrongStage = "仅在原会话不可访问时可选择回原账号继续。";
inline constexpr const char* kBackNoAccount = "没有原账号实测记录，请先指定原账号邮箱。";
inline constexpr const char* kDetailBackLogin = "已切换为回原账号继续模式，请打开官方换登终端登回原账号后再恢复原会话。";
inline constexpr const char* kDetailBackExits = "请先退出当前运行中的本机会话，再通过官方换登终端登回原账号。";

inline constexpr const char* kHandoffNoRecord = "当前没有进行中的接续记录。";
inline constexpr const char* kHandoffWrongStage = "只有原会话不可访问时才能改用新会话交接。";
inline constexpr const char* kHandoffNoSource = "当前记录没有原会话上下文。";
inline constexpr const char* kDetailHandoffDone = "已生成原会话交接摘要并填入新会话草稿；原会话终端输出继续保留供回看。";

// The terminal table is held from counting the running terminals until the record is written; a
// login terminal still open is removed once the record is in resuming and both locks are gone.
// A failed write answers with its text and keeps the change in memory.
core::Result<AccountSwitchSnapshot> account_switch_prepare_resume(AccountSwitchStore& store);

// A failed write answers with its text and keeps the change in memory.
core::Result<AccountSwitchSnapshot> account_switch_confirm_login_only(AccountSwitchStore& store);

// `sourceEmail` counts only when no source account was seen. A failed write answers with its text
// and keeps the change in memory.
core::Result<AccountSwitchSnapshot> account_switch_back_to_source(AccountSwitchStore& store,
                                                                  const std::optional<std::string>& sourceEmail);

// The text a new session starts with: the source's task, session, folder and what it still had.
std::string handoff_summary(const AccountSwitchSource& source);

struct HandoffReply {
  std::string summary;
  AccountSwitchSnapshot snapshot;
};

// A failed write puts the record and the recovery back.
core::Result<HandoffReply> account_switch_handoff_new_session(AccountSwitchStore& store);

}  // namespace quelt_lib::account_switch
