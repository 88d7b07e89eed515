#include "account_switch/journal_recovery.hpp"

namespace quelt_lib::account_switch {

void recover_vault_switch_journal(std::shared_ptr<AccountSwitchStore> store) {
  if (!store || !store->credentialBackend) return;
  if (!store->credentialBackend->probe_supported()) store->vaultSupported->store(false);
}

}  // namespace quelt_lib::account_switch
