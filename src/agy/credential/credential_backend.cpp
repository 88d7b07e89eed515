#include "agy/credential/credential_backend.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "agy/paths.hpp"
#include "core/fs.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"

namespace quelt_lib::agy_credential {

namespace fs = std::filesystem;

namespace {
// agy keeps its login where its keyring library puts it, not in the vault's layout.
constexpr platform::KeychainLayout kAgyLayout = platform::KeychainLayout::ServiceUser;
// In agy's folder our temp files must be told apart from agy's own.
constexpr std::string_view kTempTag = "quelt-tmp";
}  // namespace

CredentialPlaces default_credential_places(const std::optional<fs::path>& home) {
  CredentialPlaces places;
  if (home) places.mirrorPath = core::agy_paths::oauth_token_mirror(core::agy_paths::gemini_dir_in(*home));
  return places;
}

KeychainCredentialBackend::KeychainCredentialBackend(CredentialPlaces places, KeychainAccess access,
                                                     std::shared_ptr<std::atomic<bool>> supported)
    : CredentialBackend(std::move(places)), access_(access), supported_(std::move(supported)) {}

KeychainRead KeychainCredentialBackend::seen(KeychainRead r) {
  (void)seen(r.error);
  return r;
}

std::optional<VaultError> KeychainCredentialBackend::seen(std::optional<VaultError> e) {
  if (e == VaultError::Unsupported && supported_) supported_->store(false);
  return e;
}

bool CredentialBackend::probe_supported() {
  probe_ = backup_read();
  return probe_.error != VaultError::Unsupported;
}

KeychainRead KeychainCredentialBackend::native_read() {
  return seen(keychain_read(access_, places_.agyService, places_.agyAccount, VaultError::KeychainRead, kAgyLayout));
}

std::optional<VaultError> KeychainCredentialBackend::native_write(std::string_view value) {
  return seen(keychain_write(access_, places_.agyService, places_.agyAccount, value, VaultError::KeychainWrite,
                             kAgyLayout));
}

std::optional<VaultError> KeychainCredentialBackend::vault_write(std::string_view email, std::string_view value) {
  return seen(keychain_write(access_, places_.vaultService, email, value, VaultError::VaultWrite));
}

KeychainRead KeychainCredentialBackend::vault_read(std::string_view email) {
  return seen(keychain_read(access_, places_.vaultService, email, VaultError::VaultRead));
}

std::optional<VaultError> KeychainCredentialBackend::vault_delete(std::string_view email) {
  return seen(keychain_delete(access_, places_.vaultService, email, VaultError::VaultDelete));
}

std::optional<VaultError> KeychainCredentialBackend::backup_write(std::string_view value) {
  return seen(keychain_write(access_, places_.backupService, places_.backupAccount, value, VaultError::BackupWrite));
}

KeychainRead KeychainCredentialBackend::backup_read() {
  return seen(keychain_read(access_, places_.backupService, places_.backupAccount, VaultError::BackupRead));
}

std::optional<VaultError> KeychainCredentialBackend::backup_delete() {
  return seen(keychain_delete(access_, places_.backupService, places_.backupAccount, VaultError::BackupDelete));
}

std::string mirror_bytes_to_value(std::string_view bytes) {
  if (!bytes.empty() && bytes.front() == '{') return kKeyringPrefix + core::base64_encode(bytes);
  return std::string(bytes);
}

std::optional<std::string> mirror_value_to_bytes(std::string_view value) {
  const std::string_view prefix = kKeyringPrefix;
  if (value.size() > prefix.size() - 1 && value.starts_with(prefix)) {
    core::Result<std::string> decoded = core::base64_decode(value.substr(prefix.size()));
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
  }
  return std::string(value);
}

KeychainRead KeychainCredentialBackend::mirror_read() {
  core::Result<std::string> bytes = core::read_file(places_.mirrorPath);
  if (!bytes) {
    if (::access(places_.mirrorPath.c_str(), F_OK) != 0 && errno == ENOENT) return {};
    return {std::nullopt, VaultError::MirrorRead};
  }
  if (!bytes->empty() && bytes->front() == '{') return {mirror_bytes_to_value(*bytes), std::nullopt};
  if (!core::text::is_valid_utf8(*bytes)) return {std::nullopt, VaultError::MirrorRead};
  // An empty file is an empty value, not a missing one.
  return {std::move(*bytes), std::nullopt};
}

std::optional<VaultError> KeychainCredentialBackend::mirror_write(std::string_view value) {
  std::optional<std::string> bytes = mirror_value_to_bytes(value);
  if (!bytes) return VaultError::MirrorWrite;
  if (atomic_write_temp(places_.mirrorPath, *bytes)) return VaultError::MirrorWrite;
  core::Result<std::string> back = core::read_file(places_.mirrorPath);
  if (!back || *back != *bytes) return VaultError::MirrorWrite;
  return std::nullopt;
}

std::optional<std::string> atomic_write_temp(const fs::path& path, std::string_view bytes) {
  if (!path.has_parent_path()) return std::string("no parent");
  const std::string name = path.filename().string();
  if (name.empty() || !core::text::is_valid_utf8(name)) return std::string("no file name");
  if (core::Status written = core::atomic_write(path, bytes, 0600, kTempTag); !written) return written.error();
  return std::nullopt;
}

size_t KeychainCredentialBackend::cleanup_mirror_temp_files() {
  const fs::path& mirror = places_.mirrorPath;
  if (!mirror.has_parent_path() || !mirror.has_filename()) return 0;
  const std::string name = mirror.filename().string();
  if (!core::text::is_valid_utf8(name)) return 0;
  const std::string prefix = "." + name + "." + std::string(kTempTag) + "-";
  std::error_code ec;
  fs::directory_iterator it(mirror.parent_path(), ec);
  if (ec) return 0;
  size_t removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string entry = it->path().filename().string();
    if (!core::text::is_valid_utf8(entry) || !entry.starts_with(prefix)) continue;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    std::error_code rm;
    if (fs::remove(it->path(), rm) && !rm) ++removed;
  }
  return removed;
}

bool remove_switch_journal(const fs::path& journalPath) {
  return ::unlink(journalPath.c_str()) == 0 || errno == ENOENT;
}

std::optional<std::string> discard_switch_leftovers(CredentialBackend& backend, const fs::path& journalPath) {
  if (std::optional<VaultError> failed = backend.backup_delete()) return std::string(vault_error_message(*failed));
  if (!remove_switch_journal(journalPath)) return std::string(kJournalCleanupFailed);
  return std::nullopt;
}

}  // namespace quelt_lib::agy_credential
