// Ending a switch from the panel: cancel decides from what already happened to the machine's login
// whether the hand-off's parked queue may send again; dismiss removes a finished record and keeps
// the parked queues.
#pragma once

#include "account_switch/account_switch_store.hpp"
#include "core/result.hpp"

namespace quelt_lib::account_switch {

inline constexpr const char* kCancelDuringLogout = "正在清除本机 agy 登录凭据，请稍候再取消。";
inline constexpr const char* kDetailCanceledUntouched = "已在打开官方换登终端前取消操作，共享登录未变更，切换占用已释放。";
inline constexpr const char* kDetailCanceledMayHaveChanged =
    "已结束本次接续事务。由于曾进入换登或身份未确认阶段，本机 agy 登录可能已变更；待发队列保持暂停，可随时重新打开换登入口核对或回退账号。";
inline constexpr const char* kDismissUnfinished = "当前账号切换尚未结束，请先完成或取消。";

// Whether the machine's login may have changed since the switch began.
bool login_may_have_changed(const AccountSwitchRecord& record);

// A failed write puts the record and the recovery back.
core::Result<AccountSwitchSnapshot> account_switch_cancel(AccountSwitchStore& store);
// A failed write answers with its text; the record stays removed.
core::Result<AccountSwitchSnapshot> account_switch_dismiss(AccountSwitchStore& store);

}  // namespace quelt_lib::account_switch
