// The one connection to the transcript vault `vault.db`, opened at start and kept for the life of
// the process; none when opening or preparing the schema failed, and every vault user then
// behaves as if the vault were empty.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "core/sqlite.hpp"

namespace quelt_lib::vault {

inline constexpr const char* kVaultUnavailable = "会话库不可用";
inline constexpr int kVaultSchemaVersion = 2;

// The mutex serialises every use of the connection (it is opened without SQLite's own mutex).
struct VaultConnection {
  std::mutex mu;
  std::optional<core::sqlite::Db> db;
};

struct VaultState {
  std::shared_ptr<VaultConnection> vault = std::make_shared<VaultConnection>();
};

// `<app data dir>/vault.db`. Never fails: a failure leaves the handle without a connection.
std::shared_ptr<VaultConnection> open_vault_db();
// The same at another path (benchmarks, tests).
std::shared_ptr<VaultConnection> open_vault_at(const std::filesystem::path& path);

}  // namespace quelt_lib::vault
