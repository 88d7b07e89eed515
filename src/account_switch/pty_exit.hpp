// What a running account switch learns from the end of a local agy terminal: the tab leaves the
// tracked terminals, a parked queue of the tab is held, and the switch advances (all affected
// terminals gone, the login terminal's end, an early end of the resume terminal).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "account_switch/account_switch_store.hpp"

namespace quelt_lib::account_switch {

// Detail texts of the exit reactions.
inline constexpr const char* kDetailWaitingExits = "等待剩余 {} 个受共享登录影响的本机 agy 会话退出。";
inline constexpr const char* kDetailAllExited = "受影响的本机 agy 会话已全部退出，请打开官方换登终端登录目标账号。";
inline constexpr const char* kDetailReuseResume = "原会话已退出，正在复用当前有效登录恢复原会话并核验三项信号。";
inline constexpr const char* kDetailLoginEnded = "官方登录进程已正常结束，等待用官方命令核验登录身份。";
inline constexpr const char* kDetailLoginFailed =
    "官方登录进程以退出码 {} 结束，未推进。可重新打开换登终端重试，不会再次登出已保存的登录。";
inline constexpr const char* kDetailResumeEnded =
    "恢复进程在确认原会话可访问前结束（终端退出码 {}）。目标账号可能无法访问原会话历史；原输出与待发队列已保留，可选择回原账号登录继续或核对交接摘要开启新会话。";

// The check of the machine's login after a normal end of a terminal (`agy login --status`); the
// account work installs it. Without one, no check starts.
using LoginVerifier = std::function<void(const std::string& tabId, uint64_t ptyGen)>;
void set_login_verifier(LoginVerifier verifier);

// Called after the incarnation's session has left the table, with the local agy tabs still running
// (read from the table before the store's lock: the table comes first in the lock order; the
// caller must not hold the table's lock). Persists and emits `account-switch-state` when something changed; with exit code 0 it
// starts the login check on a thread of its own.
void account_switch_on_pty_exit(const std::vector<std::string>& runningTabs, AccountSwitchStore& store,
                                const std::string& tabId, uint64_t ptyGen, uint32_t exitCode);

}  // namespace quelt_lib::account_switch
