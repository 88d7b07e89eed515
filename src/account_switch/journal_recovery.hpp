// The start-up thread of the login vault: before anything else it asks the secret store once
// whether it answers at all, so the vault refuses its operations on a machine without one.
#pragma once

#include <memory>

#include "account_switch/account_switch_store.hpp"

namespace quelt_lib::account_switch {

// Runs on its own thread after restore_account_switch_state and ends with the reconciliation.
void recover_vault_switch_journal(std::shared_ptr<AccountSwitchStore> store);

}  // namespace quelt_lib::account_switch
