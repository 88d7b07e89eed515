// Where the agy login lives and where the vault keeps saved ones: the agy CLI's keychain item, its
// login mirror file in the home folder, the saved-login items (one per e-mail) and the backup of
// the login a running switch replaced. Every access to credentials goes through one backend.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agy/credential/keychain.hpp"
#include "agy/credential/vault_error.hpp"

namespace quelt_lib::agy_credential {

inline constexpr const char* kNoHomeMirrorPath = "/nonexistent-quelt-mirror";
inline constexpr const char* kKeyringPrefix = "go-keyring-base64:";
inline constexpr const char* kJournalCleanupFailed = "意图日志清理失败";

// The six texts the backend is built with, in their order.
struct CredentialPlaces {
  std::string agyService = "gemini";
  std::string agyAccount = "antigravity";
  std::string vaultService = "quelt.agy-account";
  std::string backupService = "quelt.agy-switch-backup";
  std::string backupAccount = "antigravity";
  std::filesystem::path mirrorPath = kNoHomeMirrorPath;
};

// `<home>/.gemini/jetski-standalone-oauth-token`; no home: a path that cannot exist.
CredentialPlaces default_credential_places(const std::optional<std::filesystem::path>& home);

// The eleven operations. A "done" write was written and read back equal.
class CredentialBackend {
 public:
  explicit CredentialBackend(CredentialPlaces places) : places_(std::move(places)) {}
  virtual ~CredentialBackend() = default;
  const CredentialPlaces& places() const { return places_; }

  // One read of the backup item: false only when no secret store answers. The read is kept for
  // the start-up reconciliation, which would read the same item next.
  bool probe_supported();
  const KeychainRead& probe_read() const { return probe_; }

  virtual KeychainRead native_read() = 0;
  virtual std::optional<VaultError> native_write(std::string_view value) = 0;
  virtual KeychainRead mirror_read() = 0;  // the keychain form of the file
  virtual std::optional<VaultError> mirror_write(std::string_view value) = 0;
  virtual std::optional<VaultError> vault_write(std::string_view email, std::string_view value) = 0;
  virtual KeychainRead vault_read(std::string_view email) = 0;
  virtual std::optional<VaultError> vault_delete(std::string_view email) = 0;
  virtual std::optional<VaultError> backup_write(std::string_view value) = 0;
  virtual KeychainRead backup_read() = 0;
  virtual std::optional<VaultError> backup_delete() = 0;
  virtual size_t cleanup_mirror_temp_files() = 0;

 protected:
  CredentialPlaces places_;
  KeychainRead probe_;
};

// The backend on the platform keychain. `supported` is cleared by any call that finds no secret
// store (shared with the account-switch store, whose vault then refuses its operations).
class KeychainCredentialBackend : public CredentialBackend {
 public:
  KeychainCredentialBackend(CredentialPlaces places, KeychainAccess access = {},
                            std::shared_ptr<std::atomic<bool>> supported = nullptr);

  KeychainRead native_read() override;
  std::optional<VaultError> native_write(std::string_view value) override;
  KeychainRead mirror_read() override;
  std::optional<VaultError> mirror_write(std::string_view value) override;
  std::optional<VaultError> vault_write(std::string_view email, std::string_view value) override;
  KeychainRead vault_read(std::string_view email) override;
  std::optional<VaultError> vault_delete(std::string_view email) override;
  std::optional<VaultError> backup_write(std::string_view value) override;
  KeychainRead backup_read() override;
  std::optional<VaultError> backup_delete() override;
  size_t cleanup_mirror_temp_files() override;

 private:
  KeychainRead seen(KeychainRead r);
  std::optional<VaultError> seen(std::optional<VaultError> e);

  KeychainAccess access_;
  std::shared_ptr<std::atomic<bool>> supported_;
};

// The mirror file's bytes: "{…}" becomes the keychain form (prefix + Base64), other UTF-8 text
// stays as it is; and back (the prefix decoded with core's strict Base64, else the bytes as given).
std::string mirror_bytes_to_value(std::string_view bytes);
std::optional<std::string> mirror_value_to_bytes(std::string_view value);

// Replaces `path` through core's atomic_write (0600), the temp file ".<name>.quelt-tmp-<pid>-<ms>-<n>"
// beside it: parents created; "no parent" / "no file name", else atomic_write's message. A failure
// leaves the target as it was.
std::optional<std::string> atomic_write_temp(const std::filesystem::path& path, std::string_view bytes);

// Removed, or already gone; false for any other failure.
bool remove_switch_journal(const std::filesystem::path& journalPath);

// The backup item, then the switch journal; nothing when both are gone, else the text to show.
std::optional<std::string> discard_switch_leftovers(CredentialBackend& backend,
                                                    const std::filesystem::path& journalPath);

}  // namespace quelt_lib::agy_credential
