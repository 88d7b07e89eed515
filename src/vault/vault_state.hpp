// The one connection to the transcript vault `vault.db`, opened at start and kept for the life of
// the process; none when opening or preparing the schema failed, and every vault user then
// behaves as if the vault were empty.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/sqlite.hpp"

namespace quelt_lib::vault {

inline constexpr const char* kVaultUnavailable = "会话库不可用";
inline constexpr int kVaultSchemaVersion = 2;
// The columns and tokenizer of `vault_fts`; a table made with the same spec tokenizes a row the
// same way.
inline constexpr const char* kVaultFtsSpec = "project, session_id, ts_ms, role, text, tokenize='trigram'";

// How a search splits a large read into rowid ranges read at once: a part holds at least
// `minRowsPerPart` rows, and a read that one connection would finish within `aloneEnough` is not
// split. Tests lower both so that small vaults are read in parts too.
struct SearchParts {
  int64_t minRowsPerPart = 2048;
  std::chrono::microseconds aloneEnough{20000};
  // Tests: the rows' last characters are read by the search that needs them, not beside it.
  bool tailsInSearch = false;
};

// The mutex serialises every use of the connection (it is opened without SQLite's own mutex).
// Searches and counts read through connections of their own to the same file, never under `mu`:
// readers of a WAL file wait neither for each other nor for the writer.
struct VaultConnection {
  std::mutex mu;
  std::optional<core::sqlite::Db> db;
  std::filesystem::path path;  // the file of `db`
  std::mutex readersMu;
  std::vector<core::sqlite::Db> idleReaders;
  SearchParts searchParts;
  // What searches keep of the rows between them (vault_search.cpp), under its own mutex.
  std::mutex rowFactsMu;
  std::shared_ptr<const void> rowFacts;
  std::shared_ptr<const void> rowTails;
  // Reads all of rowTails beside the searches, under rowFactsMu; joined before the connection goes.
  std::thread tailsReader;
  bool tailsReading = false;

  VaultConnection() = default;
  VaultConnection(const VaultConnection&) = delete;
  VaultConnection& operator=(const VaultConnection&) = delete;
  ~VaultConnection();
};

// A read connection to the vault's file for one caller alone: an idle one or a new one, given
// back when the reader ends.
class VaultReader {
 public:
  // Nothing without a vault connection or when the file cannot be opened for reading.
  static std::optional<VaultReader> lend(VaultConnection& vault);
  VaultReader(VaultReader&& other) noexcept : vault_(std::exchange(other.vault_, nullptr)), db_(std::move(other.db_)) {}
  VaultReader(const VaultReader&) = delete;
  VaultReader& operator=(const VaultReader&) = delete;
  VaultReader& operator=(VaultReader&&) = delete;
  ~VaultReader();

  core::sqlite::Db& db() { return *db_; }

 private:
  VaultReader(VaultConnection& vault, core::sqlite::Db db) : vault_(&vault), db_(std::move(db)) {}
  VaultConnection* vault_;
  std::optional<core::sqlite::Db> db_;
};

struct VaultState {
  std::shared_ptr<VaultConnection> vault = std::make_shared<VaultConnection>();
};

// `<app data dir>/vault.db`. Never fails: a failure leaves the handle without a connection.
std::shared_ptr<VaultConnection> open_vault_db();
// The same at another path (benchmarks, tests).
std::shared_ptr<VaultConnection> open_vault_at(const std::filesystem::path& path);

// Adds the indexes that let a search read rows newest first. Over a large vault that takes
// seconds, so opening adds them only to an empty vault and the indexing thread adds them to an
// older file before its first pass; until then a search sorts every match as before. Failures
// are ignored: a search works without them.
void add_order_indexes(core::sqlite::Db& db);

}  // namespace quelt_lib::vault
