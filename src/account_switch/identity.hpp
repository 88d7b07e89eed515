// Who is logged in, as the switch learns it: agy's own answer after the login terminal ended
// normally (a thread of its own), and the status lines and hook posts of the terminals a switch
// follows (the login terminal's e-mail; the resume terminal's e-mail, session id and readiness).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "account_switch/account_switch_store.hpp"

namespace quelt_lib::account_switch {

inline constexpr const char* kDetailVerifying =
    "官方登录进程已正常结束，正在用官方命令 agy login --status 核验登录身份。";
inline constexpr const char* kDetailStatusUnconfirmed =
    "身份未确认：官方命令未能确认当前登录（{}）。可重新打开换登终端重试或点「刷新登录状态」；待发队列保持暂停。";
inline constexpr const char* kDetailStatusMismatch =
    "官方命令核验的本机登录为 {}，与目标账号 {} 不符；待发队列保持暂停，请重新打开换登终端登录目标账号。";
inline constexpr const char* kDetailStatusHandoffReady =
    "官方命令已核验本机登录为目标账号 {}。点「恢复原会话」继续；恢复后仍需新进程自己的 statusLine 邮箱、原会话 ID 与输入就绪三项信号都通过，待发队列才会恢复发送。";
inline constexpr const char* kDetailStatusLoginDone = "已用官方命令 agy login --status 核验本机登录为 {}，后续新建会话将使用该账号。";
inline constexpr const char* kDetailLineLoginDone = "已核验官方换登终端登录为目标账号 {}，后续新建会话将直接复用该登录。";
inline constexpr const char* kDetailLineLoginSeen = "换登终端已实测登录身份为 {}，可执行 /exit 或点击下一步继续。";
inline constexpr const char* kDetailResumeOtherSession =
    "恢复会话返回的会话 ID（{}）与原会话（{}）不一致，目标账号无法访问原历史；待发队列保持暂停。";
inline constexpr const char* kDetailResumeMismatch = "恢复会话实测登录身份为 {}，与目标账号 {} 不符；待发队列保持暂停。";
inline constexpr const char* kDetailResumeNoEmail =
    "身份未确认，待发队列保持暂停：原会话已恢复就绪，但官方 statusLine 未提供账号邮箱信号，已阻止自动发送。";
inline constexpr const char* kDetailResumeVerified = "已核验目标身份（{}）、原会话 ID 与输入就绪，待发队列恢复按序发送。";

// The body of the check after the login terminal `tabId`/`ptyGen` ended with 0: asks agy (the
// surroundings' loginStatus, no lock held) and applies the answer unless the switch moved on.
void verify_login_thread(AccountSwitchStore& store, const std::string& tabId, uint64_t ptyGen);

// The e-mail that agy reported, applied to the record; the caller holds the lock, sets
// `updatedAtMs` and persists.
void apply_cli_identity(AccountSwitchRecord& record, const std::string& email);

// A status line (`fromStatusLine`) or hook post of a tracked terminal. The snapshot to emit when
// the host account or the record changed, else nothing. The caller may hold the terminal table.
std::optional<AccountSwitchSnapshot> verify_switch_identity_from_statusline(
    AccountSwitchStore& store, const std::string& tabId, uint64_t ptyGen, const std::optional<std::string>& sessionId,
    const std::optional<std::string>& state, const std::optional<std::string>& email, bool fromStatusLine);

}  // namespace quelt_lib::account_switch
