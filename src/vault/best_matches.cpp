/*
 * Collects the best matches of a phrase by BM25 weight in a heap of at most `keep` entries. One
 * reader goes through SQLite over a rowid range, the other takes the hits of a single token from
 * the index; both feed keep_if_better. A failed read or an unknown row voids the whole result, so
 * a partial one is never returned. The entries come back in heap order, and a caller that needs
 * the ranking must sort them.
 */
#include <algorithm>

#include "vault/detail/phrase_ranking.hpp"
#include "vault/fts_postings.hpp"

namespace quelt_lib::vault::detail {
namespace {

constexpr int kTextColumn = 4;  // in kVaultFtsSpec
// bm25()'s constants.
constexpr double kBm25K1 = 1.2;
constexpr double kBm25B = 0.75;

}  // namespace

// The inverse document frequency is left out: it is the same for every row of one phrase and
// cannot change their order. With 2 hits in a row of average length this gives 2 * 2.2 / (2 + 1.2)
// = 1.375. `avgdl` must be above zero.
double phrase_weight(int64_t hits, int64_t tokens, double avgdl) {
  const double h = static_cast<double>(hits);
  return (h * (kBm25K1 + 1.0)) / (h + kBm25K1 * (1 - kBm25B + kBm25B * static_cast<double>(tokens) / avgdl));
}

bool ranks_before(const PhraseMatch& a, const PhraseMatch& b) {
  return a.weight != b.weight ? a.weight > b.weight : a.rowid < b.rowid;
}

namespace {

// Counts one match into `best`; false when the facts do not know its row (not this snapshot's).
bool keep_if_better(BestMatches& best, int64_t rowid, int64_t hits, const RowFacts& facts, int32_t wanted,
                    double avgdl, size_t keep) {
  const int32_t tokens = facts.tokens_of(rowid);
  if (tokens < 0) return false;
  // Counted before the project test, so matches of other projects are in the total but not in the
  // heap.
  ++best.matches;
  if (wanted >= 0 && facts.project_of(rowid) != wanted) return true;
  const PhraseMatch m{rowid, hits, tokens, phrase_weight(hits, tokens, avgdl)};
  // `keep` must be at least 1, as the other branch reads the front of the heap.
  if (best.heap.size() < keep) {
    best.heap.push_back(m);
    std::push_heap(best.heap.begin(), best.heap.end(), ranks_before);
  } else if (ranks_before(m, best.heap.front())) {
    // With ranks_before as the heap's "less", the front is the entry that ranks last. pop_heap
    // moves it to the back, where the better match overwrites it.
    std::pop_heap(best.heap.begin(), best.heap.end(), ranks_before);
    best.heap.back() = m;
    std::push_heap(best.heap.begin(), best.heap.end(), ranks_before);
  }
  return true;
}

}  // namespace

std::optional<BestMatches> best_matches_in(Db& db, const std::string& phrase, int64_t first, int64_t last,
                                           const RowFacts& facts, const RowRuns* runs, int32_t wanted, double avgdl,
                                           size_t keep) {
  BestMatches best;
  // Capped so that a huge `keep` does not allocate up front; the heap still grows past 4096 when
  // needed.
  best.heap.reserve(std::min<size_t>(keep, 4096));
  const bool read = each_phrase_match(db, phrase, first, last, runs, [&](int64_t rowid, int64_t hits) {
    return keep_if_better(best, rowid, hits, facts, wanted, avgdl, keep);
  });
  if (!read) return std::nullopt;
  return best;
}

std::optional<BestMatches> best_single_token_matches(Db& db, std::string_view q, const RowFacts& facts,
                                                     int32_t wanted, double avgdl, size_t keep) {
  const std::optional<std::vector<std::string>> tokens = query_tokens(db, q);
  // Not an error for the caller: nothing here means that the phrase has to be read another way.
  if (!tokens || tokens->size() != 1) return std::nullopt;
  // Rows of other projects are stepped over without counting their positions.
  const RowFilter in_project = wanted < 0 ? RowFilter() : [&](int64_t rowid) {
    const int32_t of = facts.project_of(rowid);
    return of == wanted || facts.tokens_of(rowid) < 0;  // an unknown row must still fail below
  };
  const std::optional<std::vector<TermHits>> found = column_term_hits(db, tokens->front(), kTextColumn, in_project);
  if (!found) return std::nullopt;
  BestMatches best;
  best.heap.reserve(std::min<size_t>(keep, 4096));
  for (const TermHits& m : *found) {
    if (!keep_if_better(best, m.rowid, m.hits, facts, wanted, avgdl, keep)) return std::nullopt;
  }
  return best;
}

}  // namespace quelt_lib::vault::detail
