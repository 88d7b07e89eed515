// Keychain items of the login vault, addressed by service and account, on the platform's keychain
// (platform/services.hpp). Every call has a deadline on the monotonic clock; every result is done,
// a value or absent, or one VaultError: the caller's code for a failure of this call, InvalidInput
// for a text outside the allowed set, KeychainTimeout at the deadline, Unsupported when no secret
// store answers. Nothing the store says reaches the caller.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "agy/credential/vault_error.hpp"
#include "platform/services.hpp"


namespace quelt_lib::agy_credential {

// Per call of the store; a write makes two (the write and its read-back).
inline constexpr std::chrono::milliseconds kKeychainDeadline{10000};

// 1 to 4,096 bytes of ASCII letters, digits and + - . / : = @ _; checked before any call.
bool keychain_name_allowed(std::string_view text);

// Which keychain and how long a call may take; no keychain: the installed platform services'.
struct KeychainAccess {
  platform::Keychain* keychain = nullptr;
  std::chrono::milliseconds deadline = kKeychainDeadline;
};

struct KeychainRead {
  std::optional<std::string> value;  // absent when there is no item or it is empty
  std::optional<VaultError> error;
};

// `layout`: the vault's own items keep Own; agy's login item is ServiceUser.
KeychainRead keychain_read(const KeychainAccess& access, std::string_view service, std::string_view account,
                           VaultError code, platform::KeychainLayout layout = platform::KeychainLayout::Own);
// Done (nullopt) once the item reads back with the same SHA-256 as `value`.
std::optional<VaultError> keychain_write(const KeychainAccess& access, std::string_view service,
                                         std::string_view account, std::string_view value, VaultError code,
                                         platform::KeychainLayout layout = platform::KeychainLayout::Own);
// Deleting an item that does not exist is done.
std::optional<VaultError> keychain_delete(const KeychainAccess& access, std::string_view service,
                                          std::string_view account, VaultError code,
                                          platform::KeychainLayout layout = platform::KeychainLayout::Own);

}  // namespace quelt_lib::agy_credential
