// Phrase queries: the best BM25 scores without scoring through SQL. Private to vault.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite.hpp"
#include "vault/detail/fts5_functions.hpp"
#include "vault/detail/row_facts.hpp"
#include "vault/detail/search_in_parts.hpp"
#include "vault/vault_state.hpp"

namespace quelt_lib::vault::detail {

using core::sqlite::ColumnType;
using core::sqlite::Db;
using core::sqlite::Step;

inline constexpr const char* kPhraseMatches =
    "SELECT rowid, vault_match_stat(vault_fts, 0) FROM vault_fts WHERE vault_fts MATCH ?1 AND rowid BETWEEN ?2 AND ?3";

struct PhraseMatch {
  int64_t rowid = 0;
  int64_t hits = 0;
  int64_t tokens = 0;
  double weight = 0;  // grows with the score; the same for the same hits and tokens
};

// bm25()'s weight of a row from the phrase's hits in it and its token count.
double phrase_weight(int64_t hits, int64_t tokens, double avgdl);

// Higher weight first, ties in rowid order.
bool ranks_before(const PhraseMatch& a, const PhraseMatch& b);

// The best `keep` matches of one range (of one project when `wanted` >= 0) in a bounded heap, the
// worst on top, and how many matches there were in all projects; each row's facts must be known.
struct BestMatches {
  std::vector<PhraseMatch> heap;
  size_t matches = 0;
};

// The best `keep` matches of one rowid range (only within `runs` when given), read through SQLite.
std::optional<BestMatches> best_matches_in(Db& db, const std::string& phrase, int64_t first, int64_t last,
                                           const RowFacts& facts, const RowRuns* runs, int32_t wanted, double avgdl,
                                           size_t keep);

// A phrase of one token: its counts in the text column from the index's pages, on this reader
// alone; nothing when the phrase has more tokens or the pages cannot be read so.
std::optional<BestMatches> best_single_token_matches(Db& db, std::string_view q, const RowFacts& facts,
                                                     int32_t wanted, double avgdl, size_t keep);

struct PhraseRows {
  std::vector<int64_t> rows;
  size_t matches = 0;  // in all projects
  std::chrono::nanoseconds reading_matches{};
};

// The rowids of the phrase statement's answer, in its order, and how long reading the matches
// took; nothing when the statement itself must decide.
std::optional<PhraseRows> best_phrase_rows(VaultConnection* vault, Db& db, std::string_view q,
                                           const std::string& phrase, const std::optional<std::string>& project,
                                           size_t limit);

// `each(rowid, hits)` for the matches of one rowid range (only within `runs` when given); false
// when a read fails or `each` does.
template <class Each>
bool each_phrase_match(Db& db, const std::string& phrase, int64_t first, int64_t last, const RowRuns* runs,
                       Each&& each) {
  auto stmt = prepare_with_match_stat(db, kPhraseMatches);
  if (!stmt) return false;
  const RowRuns whole{{first, last}};
  for (const auto& [from, to] : runs != nullptr ? *runs : whole) {
    if (to < first || from > last) continue;
    (void)stmt->reset();
    stmt->bind(1, phrase).bind(2, std::max(first, from)).bind(3, std::min(last, to));
    for (;;) {
      auto step = stmt->step();
      if (!step) return false;
      if (*step == Step::Done) break;
      if (stmt->column_type(1) != ColumnType::Integer || !each(stmt->column_int(0), stmt->column_int(1))) return false;
    }
  }
  return true;
}

}  // namespace quelt_lib::vault::detail
