/*
 * Reaches SQLite's FTS5 C interface through a connection, to add an auxiliary function that
 * reports match statistics and to split text into trigram tokens. Both start by fetching the
 * connection's api pointer, and a null pointer ends either path.
 */
#include "vault/detail/fts5_functions.hpp"

#include <sqlite3.h>

namespace quelt_lib::vault::detail {

using core::sqlite::Db;

namespace {

constexpr const char* kMatchStatFunction = "vault_match_stat";

// Argument 1 gives the table's row count and 2 its token total over all columns (-1); otherwise it
// counts the phrase's instances in the current row, or gives NULL unless the query has exactly one
// phrase.
void match_stat(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  const int what = argc > 0 ? sqlite3_value_int(argv[0]) : 0;
  sqlite3_int64 value = 0;
  int hits = 0;
  bool ok = false;
  if (what == 1) {
    ok = api->xRowCount(fts, &value) == SQLITE_OK;
  } else if (what == 2) {
    ok = api->xColumnTotalSize(fts, -1, &value) == SQLITE_OK;
  } else {
    ok = api->xPhraseCount(fts) == 1 && api->xInstCount(fts, &hits) == SQLITE_OK;
    value = hits;
  }
  if (ok) {
    sqlite3_result_int64(ctx, value);
  } else {
    sqlite3_result_null(ctx);
  }
}

fts5_api* fts5_of(Db& db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db.raw(), "SELECT fts5(?1)", -1, &stmt, nullptr) != SQLITE_OK) return nullptr;
  // FTS5 writes its api through this pointer during the step and checks the type string; on
  // failure `api` stays null, so the step's result can be ignored.
  sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  (void)sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  return api;
}

// Auxiliary functions belong to one connection; this one is added on its first use.
bool add_match_stat(Db& db) {
  fts5_api* api = fts5_of(db);
  return api != nullptr && api->iVersion >= 2 &&
         api->xCreateFunction(api, kMatchStatFunction, nullptr, &match_stat, nullptr) == SQLITE_OK;
}

}  // namespace

core::Result<core::sqlite::Stmt> prepare_with_match_stat(Db& db, const char* sql) {
  auto stmt = db.prepare(sql);
  // Any failed prepare leads here, so a plain SQL error also registers the function, and the
  // second prepare then reports it.
  if (stmt || !add_match_stat(db)) return stmt;
  return db.prepare(sql);
}

std::optional<std::vector<std::string>> query_tokens(Db& db, std::string_view text) {
  fts5_api* api = fts5_of(db);
  if (api == nullptr) return std::nullopt;
  void* context = nullptr;
  fts5_tokenizer tokenizer{};
  if (api->xFindTokenizer(api, "trigram", &context, &tokenizer) != SQLITE_OK) return std::nullopt;
  Fts5Tokenizer* made = nullptr;
  if (tokenizer.xCreate(context, nullptr, 0, &made) != SQLITE_OK) return std::nullopt;
  std::vector<std::string> tokens;
  const auto take = [](void* out, int, const char* token, int bytes, int, int) {
    // The token's bytes belong to the tokenizer and last only for this call, hence the copy.
    // "abcd" yields "abc" and "bcd"; two characters yield an empty list, not nullopt.
    static_cast<std::vector<std::string>*>(out)->emplace_back(token, static_cast<size_t>(bytes));
    return SQLITE_OK;
  };
  const int rc =
      tokenizer.xTokenize(made, &tokens, FTS5_TOKENIZE_QUERY, text.data(), static_cast<int>(text.size()), take);
  tokenizer.xDelete(made);
  if (rc != SQLITE_OK) return std::nullopt;
  return tokens;
}

}  // namespace quelt_lib::vault::detail
