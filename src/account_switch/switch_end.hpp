// Ending a switch from the panel: cancel decides from what already happened to the machine's login
// whether the hand-off's parked queue may send again; dismiss removes a finished record and keeps
// the parked queues.
#pragma once

#include "account_switch/account_switch_store.hpp"
#include "core/result.hpp"

namespace quelt_lib::account_switch {

inline constexpr const char* kCancelDuringLogout = "正在清除本机 agy 登录凭据，请稍候再取消。";
inline constexpr const char* kDetailCanceledUntouched = "已取消切换，本机 agy 登录没有改动。";
inline constexpr const char* kDetailCanceledMayHaveChanged =
    "已取消切换。换登期间本机 agy 登录可能已经改变，待发队列仍暂停；可重新打开换登终端核对，或切回原账号。";
inline constexpr const char* kDismissUnfinished = "当前账号切换尚未结束，请先完成或取消。";

// Whether the machine's login may have changed since the switch began.
bool login_may_have_changed(const AccountSwitchRecord& record);

// A failed write puts the record and the recovery back.
core::Result<AccountSwitchSnapshot> account_switch_cancel(AccountSwitchStore& store);
// A failed write answers with its text; the record stays removed.
core::Result<AccountSwitchSnapshot> account_switch_dismiss(AccountSwitchStore& store);

}  // namespace quelt_lib::account_switch
