#include "agy/credential/keychain.hpp"

#include "core/ids.hpp"
#include "platform/services.hpp"

namespace quelt_lib::agy_credential {

namespace {

using platform::KeychainStatus;

platform::Keychain& keychain_of(const KeychainAccess& access) {
  return access.keychain != nullptr ? *access.keychain : platform::services().keychain();
}

platform::Deadline deadline_of(const KeychainAccess& access) {
  return std::chrono::steady_clock::now() + access.deadline;
}

// The codes every call shares; nullopt for Ok and Absent.
std::optional<VaultError> failure(KeychainStatus status, VaultError code) {
  switch (status) {
    case KeychainStatus::Ok:
    case KeychainStatus::Absent:
      return std::nullopt;
    case KeychainStatus::Timeout:
      return VaultError::KeychainTimeout;
    case KeychainStatus::NoService:
      return VaultError::Unsupported;
    case KeychainStatus::Error:
      break;
  }
  return code;
}

}  // namespace

bool keychain_name_allowed(std::string_view text) {
  if (text.empty() || text.size() > 4096) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.' || c == '/' || c == ':' || c == '=' || c == '@' || c == '_';
    if (!ok) return false;
  }
  return true;
}

KeychainRead keychain_read(const KeychainAccess& access, std::string_view service, std::string_view account,
                           VaultError code, platform::KeychainLayout layout) {
  if (!keychain_name_allowed(service) || !keychain_name_allowed(account)) return {std::nullopt, VaultError::InvalidInput};
  platform::KeychainResult r = keychain_of(access).read(service, account, deadline_of(access), layout);
  if (std::optional<VaultError> failed = failure(r.status, code)) return {std::nullopt, failed};
  if (r.status == KeychainStatus::Absent || r.value.empty()) return {};
  return {std::move(r.value), std::nullopt};
}

std::optional<VaultError> keychain_write(const KeychainAccess& access, std::string_view service,
                                         std::string_view account, std::string_view value, VaultError code,
                                         platform::KeychainLayout layout) {
  if (!keychain_name_allowed(service) || !keychain_name_allowed(account) || !keychain_name_allowed(value)) {
    return VaultError::InvalidInput;
  }
  platform::KeychainResult r = keychain_of(access).write(service, account, value, deadline_of(access), layout);
  if (std::optional<VaultError> failed = failure(r.status, code)) return failed;
  if (r.status != KeychainStatus::Ok) return code;
  // Read back: another program may hold the item, or the store may have kept something else.
  KeychainRead back = keychain_read(access, service, account, code, layout);
  if (back.error) return back.error;
  if (!back.value || core::sha256_hex(*back.value) != core::sha256_hex(value)) return code;
  return std::nullopt;
}

std::optional<VaultError> keychain_delete(const KeychainAccess& access, std::string_view service,
                                          std::string_view account, VaultError code,
                                          platform::KeychainLayout layout) {
  if (!keychain_name_allowed(service) || !keychain_name_allowed(account)) return VaultError::InvalidInput;
  platform::KeychainResult r = keychain_of(access).remove(service, account, deadline_of(access), layout);
  return failure(r.status, code);
}

}  // namespace quelt_lib::agy_credential
