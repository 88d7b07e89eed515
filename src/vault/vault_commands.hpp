// The IPC command bodies of the full-text vault: `vault_search` and `vault_stats`.
#pragma once

namespace quelt_lib::vault {

// Installs the two bodies; the start calls it before the first command can arrive.
void install_vault_commands();

}  // namespace quelt_lib::vault
