/*
 * Wraps SQLite connections, prepared statements and transactions in owning types that report
 * failures as Result text. A Db opens the connection and either runs SQL directly or prepares a
 * Stmt, which is bound, stepped and read column by column; statements asked for through the cache
 * are kept by the Db for reuse. Bind failures are remembered and surface at the next step. A
 * Transaction brackets work on a Db and rolls back unless it was committed.
 */
#include "core/sqlite.hpp"

#include "core/fs.hpp"

#include <sqlite3.h>

#include <utility>

namespace quelt_lib::core::sqlite {

namespace {

constexpr const char kEmptyStatement[] = "SQL 语句为空";

// Without a connection, as when opening could not allocate one, only the generic text for the code
// is available.
std::string message_of(sqlite3* db, int rc) {
  if (db != nullptr) return sqlite3_errmsg(db);
  return sqlite3_errstr(rc);
}

// The library's memory statistics (which nothing here reads) take one process-wide lock on every
// allocation: with two connections writing on two threads, each waits on the other's mallocs.
// Only possible before the library starts, so once before the first connection opens.
void configure_library_once() {
  // The static initialiser runs once even when several threads open their first connection
  // together.
  static const bool configured = [] { return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK; }();
  (void)configured;
}

}  // namespace

// ---- Db

Result<Db> Db::open(const std::filesystem::path& path, const Options& options) {
  // NOMUTEX: a connection is used by one thread at a time; its owner holds the lock.
  int flags = SQLITE_OPEN_NOMUTEX;
  if (options.read_only) {
    flags |= SQLITE_OPEN_READONLY;
  } else {
    flags |= SQLITE_OPEN_READWRITE;
    if (options.create) flags |= SQLITE_OPEN_CREATE;
  }
  configure_library_once();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still hand back a connection, which has to be closed. The message is
    // copied first because its text belongs to that connection.
    std::string message = message_of(db, rc);
    sqlite3_close_v2(db);
    return fail(message);
  }
  if (options.busy_timeout_ms > 0) sqlite3_busy_timeout(db, options.busy_timeout_ms);
  return Db(db);
}

Result<Db> Db::open_with_schema(const std::filesystem::path& path, std::string_view schema,
                               const Options& options) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  // For a bare file name no folder is made and `ec` stays clear.
  if (ec) return fail(os_error_text(ec.value()));
  Result<Db> db = open(path, options);
  if (!db) return db;
  QUELT_TRY(db->exec(schema));
  return db;
}

Db::Db(Db&& o) noexcept : db_(std::exchange(o.db_, nullptr)), cache_(std::move(o.cache_)) {}

Db& Db::operator=(Db&& o) noexcept {
  if (this != &o) {
    // Cached statements are finalized before their connection closes; left alive, they would keep
    // close_v2 from releasing it.
    cache_.reset();
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(o.db_, nullptr);
    cache_ = std::move(o.cache_);
  }
  return *this;
}

// close_v2 waits for statements that are still alive instead of failing with SQLITE_BUSY.
Db::~Db() {
  cache_.reset();
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

// Statements are keyed by their exact SQL text, and one that fails to prepare is not stored. The
// returned handle points into the map, whose nodes stay in place when others are added; it must
// not outlive the cache. Two requests for the same text share one statement, with its bindings and
// position.
Result<CachedStmt> Db::cached(std::string_view sql) {
  if (!cache_) cache_ = std::make_unique<std::map<std::string, Stmt, std::less<>>>();
  auto it = cache_->find(sql);
  if (it == cache_->end()) {
    Result<Stmt> stmt = prepare(sql);
    QUELT_RETURN_IF_ERROR(stmt);
    it = cache_->emplace(std::string(sql), std::move(*stmt)).first;
  }
  return CachedStmt(&it->second);
}

Status Db::exec(std::string_view sql) {
  // sqlite3_exec needs a terminating NUL, which a string_view does not promise.
  std::string text(sql);
  char* error = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    std::string message = error != nullptr ? error : message_of(db_, rc);
    // The error text was allocated by SQLite and is released with its own function, after the copy
    // above; null is accepted.
    sqlite3_free(error);
    return fail(message);
  }
  return {};
}

Result<Stmt> Db::prepare(std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  // The length is passed, so `sql` needs no terminating NUL. Only the first statement is compiled,
  // and the position of any text after it is not asked for.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(s);
    return fail(message_of(db_, rc));
  }
  // SQL made of blanks or comments alone prepares without error but yields no statement.
  if (s == nullptr) return fail(kEmptyStatement);
  return Stmt(s, db_);
}

Result<int> Db::user_version() {
  Result<Stmt> stmt = prepare("PRAGMA user_version");
  QUELT_RETURN_IF_ERROR(stmt);
  Result<Step> step = stmt->step();
  QUELT_RETURN_IF_ERROR(step);
  if (*step != Step::Row) return fail(last_error());
  return static_cast<int>(stmt->column_int(0));
}

Status Db::set_user_version(int v) { return exec("PRAGMA user_version = " + std::to_string(v)); }

int64_t Db::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

int Db::changes() const { return sqlite3_changes(db_); }

std::string Db::last_error() const { return db_ != nullptr ? sqlite3_errmsg(db_) : ""; }

// ---- Stmt

Stmt::Stmt(Stmt&& o) noexcept
    : s_(std::exchange(o.s_, nullptr)), db_(std::exchange(o.db_, nullptr)), bind_error_(std::move(o.bind_error_)) {}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    // The old statement is finalized before its handle is overwritten; finalizing null does
    // nothing.
    sqlite3_finalize(s_);
    s_ = std::exchange(o.s_, nullptr);
    db_ = std::exchange(o.db_, nullptr);
    bind_error_ = std::move(o.bind_error_);
  }
  return *this;
}

Stmt::~Stmt() { sqlite3_finalize(s_); }

// Keeps the first failure only, so that binds can be chained without checking each. Binding index
// 3 of a two-parameter statement is noted here, and step() then fails with that text without
// running anything.
Stmt& Stmt::note_bind(int rc) {
  if (rc != SQLITE_OK && bind_error_.empty()) bind_error_ = message_of(db_, rc);
  return *this;
}

Stmt& Stmt::bind(int i, int64_t v) { return note_bind(sqlite3_bind_int64(s_, i, v)); }

Stmt& Stmt::bind(int i, double v) { return note_bind(sqlite3_bind_double(s_, i, v)); }

Stmt& Stmt::bind(int i, std::string_view v) {
  // A non-null pointer even for "", so that an empty text is bound as '' and not as NULL.
  const char* data = v.data() != nullptr ? v.data() : "";
  return note_bind(sqlite3_bind_text64(s_, i, data, v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

// SQLite keeps the pointer and makes no copy: the bytes must stay alive and unchanged until the
// parameter is bound again or the statement is finalized. A reset does not release them.
Stmt& Stmt::bind_borrowed(int i, std::string_view v) {
  const char* data = v.data() != nullptr ? v.data() : "";
  return note_bind(sqlite3_bind_text64(s_, i, data, v.size(), SQLITE_STATIC, SQLITE_UTF8));
}

Stmt& Stmt::bind_null(int i) { return note_bind(sqlite3_bind_null(s_, i)); }

Stmt& Stmt::bind_blob(int i, std::string_view bytes) {
  // A null data pointer would bind NULL; a zero-length zeroblob keeps an empty value a blob.
  if (bytes.empty()) return note_bind(sqlite3_bind_zeroblob(s_, i, 0));
  return note_bind(sqlite3_bind_blob64(s_, i, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
}

Result<Step> Stmt::step() {
  // The noted bind failure stays until reset() clears it, so repeated steps keep failing.
  if (!bind_error_.empty()) return fail(bind_error_);
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return Step::Row;
  if (rc == SQLITE_DONE) return Step::Done;
  return fail(message_of(db_, rc));
}

// Steps to the end and discards any rows. Resetting on both ways out ends the statement's hold on
// the database and lets it be bound again; the bindings themselves are kept.
Status Stmt::run() {
  for (;;) {
    Result<Step> r = step();
    if (!r) {
      sqlite3_reset(s_);
      return fail(r.error());
    }
    if (*r == Step::Done) break;
  }
  sqlite3_reset(s_);
  return {};
}

// sqlite3_reset repeats the last step's error, which the caller has already seen.
Status Stmt::reset() {
  sqlite3_reset(s_);
  bind_error_.clear();
  return {};
}

int64_t Stmt::column_int(int i) const { return sqlite3_column_int64(s_, i); }

double Stmt::column_double(int i) const { return sqlite3_column_double(s_, i); }

std::string Stmt::column_text(int i) const { return std::string(column_text_view(i)); }

std::string_view Stmt::column_text_view(int i) const {
  const unsigned char* text = sqlite3_column_text(s_, i);
  // Asked after the text, since fetching it may convert the value and change its length. The view
  // lasts until the next step, reset or finalize, or a conversion of the same column.
  int len = sqlite3_column_bytes(s_, i);
  if (text == nullptr) return {};
  return {reinterpret_cast<const char*>(text), static_cast<size_t>(len)};
}

std::string Stmt::column_blob(int i) const {
  const void* data = sqlite3_column_blob(s_, i);
  int len = sqlite3_column_bytes(s_, i);
  // SQLite returns null for a zero-length blob too, so NULL and empty both come out as an empty
  // string.
  if (data == nullptr) return {};
  return std::string(static_cast<const char*>(data), static_cast<size_t>(len));
}

bool Stmt::column_is_null(int i) const { return sqlite3_column_type(s_, i) == SQLITE_NULL; }

ColumnType Stmt::column_type(int i) const {
  switch (sqlite3_column_type(s_, i)) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Float;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
  }
}

std::optional<std::string> Stmt::column_text_opt(int i) const {
  // The type is asked before the text is fetched, because it is no longer defined after a
  // conversion.
  if (column_is_null(i)) return std::nullopt;
  return column_text(i);
}

// ---- Transaction

Result<Transaction> Transaction::begin(Db& db, Mode mode) {
  // IMMEDIATE takes the write lock now, so a competing writer shows here; a plain BEGIN takes
  // locks only when later statements need them.
  QUELT_TRY(db.exec(mode == Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN"));
  return Transaction(&db);
}

Transaction::Transaction(Transaction&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}

Transaction::~Transaction() {
  // Null after a commit or a move, so one object at most ends the transaction. The Db is held by
  // address and must neither move nor go before this.
  if (db_ != nullptr) (void)db_->exec("ROLLBACK");
}

Status Transaction::commit() {
  if (db_ == nullptr) return fail("事务已结束");
  Status s = db_->exec("COMMIT");
  // A failed COMMIT (a busy reader, say) leaves the transaction open; the destructor rolls it back.
  if (s) db_ = nullptr;
  return s;
}

}  // namespace quelt_lib::core::sqlite
