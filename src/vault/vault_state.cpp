#include "vault/vault_state.hpp"

#include <string>
#include <system_error>

#include "core/fs.hpp"
#include "vault/memory_store.hpp"

namespace quelt_lib::vault {

namespace {

constexpr const char* kDropVaultTables =
    "DROP TABLE IF EXISTS vault_fts;"
    "DROP TABLE IF EXISTS vault_files;"
    "DROP TABLE IF EXISTS vault_sessions;";

// vault_files is keyed by (project, path): a conversation listed under two projects is indexed
// under each of them.
constexpr const char* kVaultTables =
    "CREATE TABLE IF NOT EXISTS vault_files ("
    "  path TEXT NOT NULL,"
    "  project TEXT NOT NULL,"
    "  session_id TEXT NOT NULL,"
    "  mtime_ms INTEGER NOT NULL,"
    "  size INTEGER NOT NULL,"
    "  indexed_bytes INTEGER NOT NULL,"
    "  PRIMARY KEY (project, path));"
    "CREATE TABLE IF NOT EXISTS vault_sessions ("
    "  session_id TEXT NOT NULL,"
    "  project TEXT NOT NULL,"
    "  title TEXT NOT NULL,"
    "  mtime_ms INTEGER NOT NULL,"
    "  PRIMARY KEY (project, session_id));";

// The search's newest-first order for short queries, over all projects and within one. They sit on
// the full-text table's own row store, so every writer keeps them current, and a file without them
// is still a valid vault.
constexpr const char* kVaultOrderIndexes =
    "CREATE INDEX IF NOT EXISTS vault_rows_by_time ON vault_fts_content(c2 DESC);"
    "CREATE INDEX IF NOT EXISTS vault_rows_by_project_time ON vault_fts_content(c0, c2 DESC);";

// A version-2 file whose vault_files is keyed by path alone predates the (project, path) key; it
// is rebuilt like a file of another version. No table yet counts as current.
bool files_table_current(core::sqlite::Db& db) {
  auto stmt = db.prepare("SELECT name, pk FROM pragma_table_info('vault_files')");
  if (!stmt) return false;
  bool any = false, project_first = false, path_second = false;
  for (;;) {
    auto step = stmt->step();
    if (!step) return false;
    if (*step == core::sqlite::Step::Done) break;
    any = true;
    const std::string name = stmt->column_text(0);
    const int64_t pk = stmt->column_int(1);
    if (name == "project" && pk == 1) project_first = true;
    if (name == "path" && pk == 2) path_second = true;
  }
  return !any || (project_first && path_second);
}

// The writer's tuning, none of which changes what is stored or how it ranks. The full-text table
// keeps new terms in memory until this much is pending (1 MiB by default) or the transaction
// commits: a large first pass then writes a few large segments instead of many small ones that
// merging must read and write again and again. A reader never holds pending terms.
constexpr int64_t kFtsHashBytes = int64_t{64} << 20;
constexpr const char* kWriterCache = "PRAGMA cache_size = -32768";  // KiB

void tune_writer(core::sqlite::Db& db) {
  (void)db.exec(kWriterCache);
  if (auto current = db.prepare("SELECT v FROM vault_fts_config WHERE k = 'hashsize'")) {
    auto step = current->step();
    if (step && *step == core::sqlite::Step::Row && current->column_type(0) == core::sqlite::ColumnType::Integer &&
        current->column_int(0) == kFtsHashBytes) {
      return;
    }
  }
  if (auto set = db.prepare("INSERT INTO vault_fts (vault_fts, rank) VALUES ('hashsize', ?1)")) {
    (void)set->bind(1, kFtsHashBytes).run();
  }
}

bool prepare_schema(core::sqlite::Db& db) {
  if (!db.exec("PRAGMA journal_mode = WAL") || !db.exec("PRAGMA synchronous = NORMAL")) return false;
  core::Result<int> version = db.user_version();
  if (!version || *version != kVaultSchemaVersion || !files_table_current(db)) {
    if (!db.exec(kDropVaultTables) || !db.set_user_version(kVaultSchemaVersion)) return false;
  }
  const std::string fts = std::string("CREATE VIRTUAL TABLE IF NOT EXISTS vault_fts USING fts5(") + kVaultFtsSpec + ");";
  // The engineering memory shares the file; its tables are never dropped here.
  if (!db.exec(std::string(kVaultTables) + fts) || !vault::create_memory_tables(db)) return false;
  if (auto any = db.prepare("SELECT 1 FROM vault_fts_content LIMIT 1")) {
    auto step = any->step();
    if (step && *step == core::sqlite::Step::Done) add_order_indexes(db);
  }
  tune_writer(db);
  return true;
}

}  // namespace

std::shared_ptr<VaultConnection> open_vault_at(const std::filesystem::path& path) {
  auto conn = std::make_shared<VaultConnection>();
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return conn;
  // Conversations are private: SQLite gives its -wal and -shm files the main file's mode.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    (void)core::keep_file_private(path.native() + suffix, suffix[0] == '\0');
  }
  auto db = core::sqlite::Db::open(path, core::sqlite::Db::Options::writable());
  if (!db) return conn;
  if (!prepare_schema(*db)) return conn;
  conn->db.emplace(std::move(db.value()));
  conn->path = path;
  return conn;
}

std::optional<VaultReader> VaultReader::lend(VaultConnection& vault) {
  if (!vault.db || vault.path.empty()) return std::nullopt;
  {
    std::lock_guard lock(vault.readersMu);
    if (!vault.idleReaders.empty()) {
      core::sqlite::Db db = std::move(vault.idleReaders.back());
      vault.idleReaders.pop_back();
      return VaultReader(vault, std::move(db));
    }
  }
  auto db = core::sqlite::Db::open(vault.path, core::sqlite::Db::Options::reader());
  if (!db) return std::nullopt;
  // A search reads much of the index; mapped pages cost no read call each. Up to a limit, and
  // without it where mapping fails: a setting of this connection, not of the file.
  (void)db->exec("PRAGMA mmap_size = 1073741824");
  return VaultReader(vault, std::move(*db));
}

VaultConnection::~VaultConnection() {
  if (tailsReader.joinable()) tailsReader.join();
}

VaultReader::~VaultReader() {
  if (vault_ == nullptr || !db_) return;
  std::lock_guard lock(vault_->readersMu);
  vault_->idleReaders.push_back(std::move(*db_));
}

void add_order_indexes(core::sqlite::Db& db) { (void)db.exec(kVaultOrderIndexes); }

std::shared_ptr<VaultConnection> open_vault_db() { return open_vault_at(core::app_data_dir() / "vault.db"); }

}  // namespace quelt_lib::vault
