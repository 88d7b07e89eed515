#include "vault/vault_search.hpp"

#include <sqlite3.h>

#include <chrono>
#include <cstddef>
#include <mutex>

#include "core/text.hpp"
#include "vault/detail/phrase_ranking.hpp"
#include "vault/detail/search_hits.hpp"
#include "vault/detail/short_query_rows.hpp"

namespace quelt_lib::vault {

namespace text = core::text;
using core::sqlite::ColumnType;
using core::sqlite::Db;
using core::sqlite::Step;

namespace {

using detail::best_phrase_rows;
using detail::hits_by_statement;
using detail::hits_of_rows;
using detail::like_pattern;
using detail::newest_substring_rows;
using detail::phrase_hits_by_copy;
using detail::phrase_hits_in_range;
using detail::phrase_of;
using detail::PhraseRows;

// Copying costs about this much a row; reading the matches again costs a few microseconds a match,
// or what reading them took the first time. The cheaper way is taken.
constexpr auto kSnippetCopyCost = std::chrono::microseconds(250);
constexpr size_t kRangeMatchesPerRow = 64;
constexpr size_t kSoughtPhraseChars = 4;

int64_t count_rows(core::sqlite::Db& db, const char* sql) {
  auto stmt = db.prepare(sql);
  if (!stmt) return 0;
  auto step = stmt->step();
  if (!step || *step != Step::Row) return 0;
  return stmt->column_int(0);
}

std::vector<VaultHit> substring_hits(VaultConnection* vault, Db& db, const std::optional<std::string>& project,
                                     std::string_view q, int64_t limit) {
  const std::optional<std::vector<int64_t>> rows = newest_substring_rows(vault, db, q, like_pattern(q), project, limit);
  if (!rows) return hits_by_statement(db, project, q, limit);
  return hits_of_rows(db, false, q, *rows);
}

std::vector<VaultHit> phrase_hits(VaultConnection* vault, Db& db, const std::optional<std::string>& project,
                                  std::string_view q, int64_t limit) {
  const std::string phrase = phrase_of(q);
  const std::optional<PhraseRows> best = best_phrase_rows(vault, db, q, phrase, project, static_cast<size_t>(limit));
  if (!best) return hits_by_statement(db, project, q, limit);
  const size_t chosen = best->rows.size();
  const bool reread = best->matches <= kRangeMatchesPerRow * chosen &&
                      best->reading_matches <= kSnippetCopyCost * static_cast<int64_t>(chosen);
  if (reread) return hits_of_rows(db, true, q, best->rows, phrase_hits_in_range(db, phrase, best->rows));
  // A phrase of one or two trigrams is sought row by row for less than a copy costs.
  if (text::char_count(q) <= kSoughtPhraseChars) return hits_of_rows(db, true, q, best->rows);
  return hits_of_rows(db, true, q, best->rows, phrase_hits_by_copy(db, phrase, best->rows));
}

// ---- Connections --------------------------------------------------------------------------------

// Runs `read` on a read connection of the caller's own, so that no other vault user waits behind
// it; on the writer's connection under its lock when no reader opens. `none` without a vault.
template <class T, class Read>
T read_vault(VaultConnection& vault, T none, Read&& read) {
  if (std::optional<VaultReader> reader = VaultReader::lend(vault)) return read(&vault, reader->db());
  std::lock_guard lock(vault.mu);
  if (!vault.db) return none;
  return read(nullptr, *vault.db);
}

// Stops the connection's statements once `limit` has passed (they fail as interrupted) until the
// end of its scope.
class Deadline {
 public:
  Deadline(Db& db, std::chrono::milliseconds limit) : db_(db), until_(std::chrono::steady_clock::now() + limit) {
    sqlite3_progress_handler(db_.raw(), kOpsBetweenChecks, &Deadline::check, this);
  }
  ~Deadline() { sqlite3_progress_handler(db_.raw(), 0, nullptr, nullptr); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  bool reached() const { return reached_; }

 private:
  static constexpr int kOpsBetweenChecks = 1000;
  static int check(void* self) {
    auto* d = static_cast<Deadline*>(self);
    if (!d->reached_ && std::chrono::steady_clock::now() >= d->until_) d->reached_ = true;
    return d->reached_ ? 1 : 0;
  }

  Db& db_;
  std::chrono::steady_clock::time_point until_;
  bool reached_ = false;
};

// `vault` lends the connections of a search in parts; none on the writer's own connection.
std::vector<VaultHit> search_on(VaultConnection* vault, Db& db, const std::optional<std::string>& project,
                                std::string_view query, int64_t limit) {
  const std::string_view q = text::trim(query);
  if (q.empty()) return {};
  // A limit below 1 means no rows or no limit at all to SQLite; the statement says which.
  if (limit < 1) return hits_by_statement(db, project, q, limit);
  // One snapshot for the several statements below; committed, so that the small table of
  // phrase_hits_by_copy stays for the next search (empty).
  auto snapshot = core::sqlite::Transaction::begin(db, core::sqlite::Transaction::Mode::Deferred);
  std::vector<VaultHit> hits =
      text::char_count(q) > 2 ? phrase_hits(vault, db, project, q, limit) : substring_hits(vault, db, project, q, limit);
  if (snapshot) (void)snapshot->commit();
  return hits;
}

}  // namespace

std::vector<VaultHit> search_vault_fts(VaultConnection& vault, const std::optional<std::string>& project,
                                       std::string_view query, int64_t limit) {
  return read_vault(vault, std::vector<VaultHit>{},
                    [&](VaultConnection* parts, Db& db) { return search_on(parts, db, project, query, limit); });
}

std::vector<VaultHit> search_vault_fts_by_statement(VaultConnection& vault, const std::optional<std::string>& project,
                                                    std::string_view query, int64_t limit) {
  return read_vault(vault, std::vector<VaultHit>{}, [&](VaultConnection*, Db& db) {
    const std::string_view q = text::trim(query);
    return q.empty() ? std::vector<VaultHit>{} : hits_by_statement(db, project, q, limit);
  });
}

core::Result<std::vector<VaultHit>> vault_search(VaultConnection& vault, const std::optional<std::string>& project,
                                                 std::string_view query, int64_t limit,
                                                 std::chrono::milliseconds deadline) {
  if (sessions::search_query_too_long(query)) return core::fail(sessions::kSearchQueryTooLong);
  bool cut = false;
  std::vector<VaultHit> hits = read_vault(vault, std::vector<VaultHit>{}, [&](VaultConnection* parts, Db& db) {
    Deadline stop(db, deadline);
    std::vector<VaultHit> found = search_on(parts, db, project, query, limit);
    cut = stop.reached();
    return found;
  });
  if (cut) return core::fail(kVaultSearchTimedOut);
  return hits;
}

std::pair<int64_t, int64_t> vault_stats(VaultConnection& vault) {
  return read_vault(vault, std::pair<int64_t, int64_t>{0, 0}, [](VaultConnection*, Db& db) {
    return std::pair{count_rows(db, "SELECT count(*) FROM vault_files"), count_rows(db, "SELECT count(*) FROM vault_fts")};
  });
}

}  // namespace quelt_lib::vault
