// A small SQLite wrapper: connection, prepared statements, BEGIN IMMEDIATE transactions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace quelt_lib::core::sqlite {

class Stmt;
class CachedStmt;

// Busy timeouts: how long a statement waits for another connection's lock before it fails with
// "database is locked".
inline constexpr int kBusyTimeoutMs = 5000;         // our own databases, shared by threads and modes
inline constexpr int kShortBusyTimeoutMs = 4000;    // a store that gives up sooner than that
inline constexpr int kForeignBusyTimeoutMs = 1000;  // another program's database, only read: skip
                                                    // it rather than stall behind its writer

class Db {
 public:
  struct Options {
    bool read_only = false;
    bool create = true;                // ignored when read_only
    int busy_timeout_ms = kBusyTimeoutMs;

    // Read and write, the file created when missing.
    static Options writable(int busy_timeout_ms = kBusyTimeoutMs) { return {false, true, busy_timeout_ms}; }
    // Read only; a missing file is an error.
    static Options reader(int busy_timeout_ms = kBusyTimeoutMs) { return {true, false, busy_timeout_ms}; }
  };
  static Result<Db> open(const std::filesystem::path& path, const Options& options);
  static Result<Db> open(const std::filesystem::path& path) { return open(path, Options{}); }
  // Creates the missing parent folders, opens the file and runs `schema` (CREATE … IF NOT EXISTS).
  static Result<Db> open_with_schema(const std::filesystem::path& path, std::string_view schema,
                                     const Options& options);
  Db(Db&&) noexcept;
  Db& operator=(Db&&) noexcept;
  ~Db();

  Status exec(std::string_view sql);              // one or more statements, no results
  Result<Stmt> prepare(std::string_view sql);
  // The statement prepared once on this connection and kept for later calls (a reader that runs
  // the same few statements on every request). The lease resets it when it ends, so that no read
  // snapshot outlives the call; one lease of a statement at a time.
  Result<CachedStmt> cached(std::string_view sql);
  // PRAGMA user_version, the schema version a store keeps in the file's header (0 in a new file).
  Result<int> user_version();
  Status set_user_version(int v);
  int64_t last_insert_rowid() const;
  int changes() const;
  std::string last_error() const;
  sqlite3* raw() const { return db_; }

 private:
  explicit Db(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
  std::unique_ptr<std::map<std::string, Stmt, std::less<>>> cache_;
};

// Step: Row when a row is ready, Done at the end; errors carry SQLite's message.
enum class Step { Row, Done };

// The storage class of a result column's value.
enum class ColumnType { Integer, Float, Text, Blob, Null };

class Stmt {
 public:
  Stmt(Stmt&&) noexcept;
  Stmt& operator=(Stmt&&) noexcept;
  ~Stmt();

  // Parameters are 1-based, as in SQLite. A bind that fails is reported by the next step().
  Stmt& bind(int i, int v) { return bind(i, static_cast<int64_t>(v)); }
  Stmt& bind(int i, int64_t v);
  Stmt& bind(int i, double v);
  Stmt& bind(int i, std::string_view v);
  Stmt& bind(int i, const char* v) { return bind(i, std::string_view(v)); }
  // Text bound without a copy, for hot insert loops: the bytes must stay alive and unchanged
  // until the statement has run, and it must be bound anew before it runs again.
  Stmt& bind_borrowed(int i, std::string_view v);
  Stmt& bind_null(int i);
  Stmt& bind_blob(int i, std::string_view bytes);
  Result<Step> step();
  Status run();             // step to the end, no rows expected
  Status reset();            // ready to step again; bindings are kept

  int64_t column_int(int i) const;
  double column_double(int i) const;
  std::string column_text(int i) const;
  // The same without a copy, valid until the next step, reset or column call on this column.
  std::string_view column_text_view(int i) const;
  std::string column_blob(int i) const;
  bool column_is_null(int i) const;
  ColumnType column_type(int i) const;
  std::optional<std::string> column_text_opt(int i) const;

 private:
  friend class Db;
  Stmt(sqlite3_stmt* s, sqlite3* db) : s_(s), db_(db) {}
  Stmt& note_bind(int rc);
  sqlite3_stmt* s_ = nullptr;
  sqlite3* db_ = nullptr;
  std::string bind_error_;  // the first failed bind since the last reset
};

class CachedStmt {
 public:
  explicit CachedStmt(Stmt* s) : s_(s) {}
  CachedStmt(CachedStmt&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  CachedStmt& operator=(CachedStmt&&) = delete;
  ~CachedStmt() {
    if (s_ != nullptr) (void)s_->reset();
  }
  Stmt* operator->() const { return s_; }
  Stmt& operator*() const { return *s_; }

 private:
  Stmt* s_;
};

// BEGIN IMMEDIATE (or a deferred BEGIN, which takes the write lock only at the first write and
// otherwise reads one snapshot) on construction via begin(); rolls back in the destructor unless
// committed.
class Transaction {
 public:
  enum class Mode { Immediate, Deferred };
  static Result<Transaction> begin(Db& db, Mode mode = Mode::Immediate);
  Transaction(Transaction&&) noexcept;
  ~Transaction();
  Status commit();

 private:
  explicit Transaction(Db* db) : db_(db) {}
  Db* db_ = nullptr;
};

}  // namespace quelt_lib::core::sqlite
