// vault-index.json: one entry per saved login (e-mail, when it was saved, a short fingerprint of
// the stored credential, the user's note and tags, the last quota the status line reported). It
// never holds a credential. Every user reads the whole file and writes it whole; the writers of
// a read-change-write cycle take the process-wide index lock, so that the status line's quota
// copy and a vault command never write back each other's older copy.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace quelt_lib::agy_credential {

inline constexpr const char* kIndexUnreadable = "账号库索引无法读取";
inline constexpr const char* kIndexWriteFailed = "账号库索引写入失败";

struct VaultQuotaTier {
  std::string name;
  double utilization = 0;
};

struct VaultQuotaSnapshot {
  uint64_t sampledAtMs = 0;
  std::string status;
  std::string plan;
  std::vector<VaultQuotaTier> tiers;
};

struct VaultIndexEntry {
  std::string email;
  uint64_t savedAtMs = 0;
  std::string fingerprintShort;
  std::string note;
  std::vector<std::string> tags;
  std::optional<VaultQuotaSnapshot> lastQuota;
};

struct VaultIndexFile {
  uint32_t schemaVersion = 1;  // kept as read: 0 stays 0
  std::vector<VaultIndexEntry> entries;
};

// Same length in bytes and equal once A-Z of both are mapped to a-z; nothing else is folded or
// trimmed.
bool emails_match(std::string_view a, std::string_view b);

// The first entry in file order that matches, or nullptr.
VaultIndexEntry* find_vault_entry(VaultIndexFile& index, std::string_view email);

// The first 8 hex digits of the SHA-256 of the credential as stored (its keychain form).
std::string credential_fingerprint(std::string_view value);

// A missing or blank file is the empty index of version 1 (nothing is written); any other
// failure is kIndexUnreadable.
core::Result<VaultIndexFile> load_vault_index(const std::filesystem::path& path);
std::string vault_index_text(const VaultIndexFile& index);
// {sampledAtMs, status, plan, tiers: [{name, utilization}]}, as the index and the vault list write it.
core::json::ordered_json vault_quota_json(const VaultQuotaSnapshot& quota);
// Pretty, 0600, through an atomic replacement; any failure is kIndexWriteFailed.
core::Status save_vault_index(const std::filesystem::path& path, const VaultIndexFile& index);

// Held around every read-change-write of the index (never while the keychain or agy runs).
std::mutex& vault_index_lock();

// Under the index lock: reads the index, lets `change` edit it and writes it back when `change`
// answers true. The read's or the write's message, else done.
core::Status change_vault_index(const std::filesystem::path& path, const std::function<bool(VaultIndexFile&)>& change);

}  // namespace quelt_lib::agy_credential
