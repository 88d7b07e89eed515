// The failure codes of the login vault: every keychain, mirror-file and vault operation reports
// one of these thirteen, and the user sees its message, never an operating-system text.
#pragma once

#include <cstdint>
#include <string_view>

namespace quelt_lib::agy_credential {

enum class VaultError : uint8_t {
  KeychainRead = 0,
  KeychainWrite = 1,
  MirrorRead = 2,
  MirrorWrite = 3,
  VaultRead = 4,
  VaultWrite = 5,
  VaultDelete = 6,
  BackupRead = 7,
  BackupWrite = 8,
  BackupDelete = 9,
  InvalidInput = 10,
  KeychainTimeout = 11,
  Unsupported = 12,
};

std::string_view vault_error_message(VaultError error);

}  // namespace quelt_lib::agy_credential
