// Getting a switch ready for the login terminal (at most one `agy logout` per switch, then the
// terminal bound: a new tab or the login terminal already open), and asking agy who is logged in
// to refresh the host account. No lock is held while agy runs; the record id and the host
// generation tell afterwards whether the answer still applies.
#pragma once

#include <optional>
#include <string>

#include "account_switch/account_switch_store.hpp"
#include "core/result.hpp"

namespace quelt_lib::account_switch {

inline constexpr const char* kNoSwitch = "当前没有进行中的账号切换操作。";
inline constexpr const char* kLogoutRunning = "正在退出本机 agy 登录，请稍候。";
inline constexpr const char* kVaultSwitching = "正在切换账号，请稍候";
inline constexpr const char* kSwitchFinished = "当前账号切换操作已结束，请重新发起。";
inline constexpr const char* kLoginProbing = "正在用官方命令核验登录结果，请稍候几秒再操作。";
inline constexpr const char* kSessionsStillRun =
    "仍有运行中的本机 agy 会话未退出，请先退出受影响会话后再打开官方换登终端。";
inline constexpr const char* kDetailSessionsStillRun =
    "仍有 {} 个本机 agy 会话在运行，请先退出受影响会话后再打开官方换登终端。";
inline constexpr const char* kDetailLoggedOut = "已清除本机 agy 登录凭据，正在打开官方换登终端。";
inline constexpr const char* kLogoutFailed = "退出本机 agy 登录失败：{}。事务仍停留在原阶段，未打开换登终端，可重试。";
inline constexpr const char* kDetailOpeningLogin =
    "正在打开官方换登终端（运行 agy login）：请在浏览器完成登录，终端结束后会自动核验。";
inline constexpr const char* kDetailFocusingLogin =
    "已聚焦官方换登终端（运行 agy login）：请在浏览器完成登录，终端结束后会自动核验。";
inline constexpr const char* kRefreshRunning = "正在刷新登录状态，请稍候。";

struct PrepareLoginReply {
  std::string tabId;  // where the login terminal lives
  AccountSwitchSnapshot snapshot;
};

// `candidateTabId`: the tab the page would give a new login terminal, taken as it is.
core::Result<PrepareLoginReply> account_switch_prepare_login(AccountSwitchStore& store,
                                                             const std::string& candidateTabId);

struct RefreshLoginReply {
  AccountSwitchSnapshot snapshot;
  std::optional<std::string> error;  // why the login stays unconfirmed, or a busy refusal
};

// Never fails; at most one runs at a time.
RefreshLoginReply account_switch_refresh_login_status(AccountSwitchStore& store);

}  // namespace quelt_lib::account_switch
