// The page's account-switch commands that need nothing above this module: the current snapshot,
// and edits of a parked prompt queue.
#pragma once

#include <string>
#include <vector>

#include "account_switch/account_switch_store.hpp"
#include "core/result.hpp"

namespace quelt_lib::account_switch {

inline constexpr const char* kRecoveryChanged = "原会话恢复记录已经变更，请重新读取。";

// The recovery kept under `tabId` (and the record's source, when the record is the switch that
// parked it) gets the new waiting and in-flight prompts; the file follows, and a failed write
// puts both back. The snapshot it emits, or the refusal.
core::Result<AccountSwitchSnapshot> account_switch_update_queue(AccountSwitchStore& store, const std::string& tabId,
                                                                const std::string& recoveryId,
                                                                std::vector<SwitchQueueItem> queuedItems,
                                                                std::vector<std::string> inFlightItems);

void install_account_switch_commands();

}  // namespace quelt_lib::account_switch
