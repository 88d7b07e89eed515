#include "vault/detail/phrase_ranking.hpp"

#include <algorithm>
#include <memory>

namespace quelt_lib::vault::detail {
namespace {

// ---- Phrase queries: the best BM25 scores without scoring through SQL --------------------------
//
// For one phrase, bm25() depends on a row only through the phrase's hits in it and the row's
// token count; every other term is the same for all rows, so rows with the same two numbers tie
// and go in rowid order. Both numbers are read here in one pass over the matches, the token counts
// in rowid order instead of one lookup per match as bm25() does.

constexpr const char* kPhraseTotals =
    "SELECT vault_match_stat(vault_fts, 1), vault_match_stat(vault_fts, 2) FROM vault_fts WHERE vault_fts MATCH ?1 "
    "LIMIT 1";
constexpr const char* kRowSizes = "SELECT id, sz FROM vault_fts_docsize WHERE id >= ?1";
constexpr const char* kProjectRows = "SELECT id FROM vault_fts_content WHERE c0 = ?1";
constexpr const char* kRowProject = "SELECT c0 FROM vault_fts_content WHERE id = ?1";
constexpr size_t kProjectLookups = 4096;

// A project holding less than this share of the rows reads its runs rather than the index pages.
constexpr int64_t kWalkedShare = 16;
// bm25() multiplies the weight by the phrase's IDF and rounds: two rows with different numbers
// whose weights are this close may tie there, or swap. The statement then decides.
constexpr double kNearTie = 1e-9;
// A size record further ahead than this is sought rather than stepped to.
constexpr int64_t kSeekGap = 16;

bool read_tokens(Db& db, std::vector<PhraseMatch>& matches) {
  auto sizes = db.prepare(kRowSizes);
  if (!sizes) return false;
  bool positioned = false;
  bool row = false;
  int64_t at = 0;
  const auto advance = [&] {
    auto step = sizes->step();
    if (!step) return false;
    row = *step == Step::Row;
    if (row) at = sizes->column_int(0);
    return true;
  };
  for (PhraseMatch& m : matches) {
    if (!positioned || !row || at > m.rowid || at + kSeekGap < m.rowid) {
      (void)sizes->reset();
      sizes->bind(1, m.rowid);
      if (!advance()) return false;
      positioned = true;
    }
    while (row && at < m.rowid) {
      if (!advance()) return false;
    }
    if (!row || at != m.rowid || sizes->column_type(1) != ColumnType::Blob) return false;
    const std::optional<int64_t> tokens = row_tokens(sizes->column_blob(1));
    if (!tokens) return false;
    m.tokens = *tokens;
  }
  return true;
}

// A few matches are looked up one by one; many are checked against the project's rows, read from
// its index in one go.
bool keep_project_rows(Db& db, const std::string& project, std::vector<PhraseMatch>& matches) {
  if (matches.size() <= kProjectLookups) {
    auto stmt = db.prepare(kRowProject);
    if (!stmt) return false;
    bool ok = true;
    std::erase_if(matches, [&](const PhraseMatch& m) {
      (void)stmt->reset();
      stmt->bind(1, m.rowid);
      auto step = stmt->step();
      if (!step) ok = false;
      return !ok || *step != Step::Row || stmt->column_type(0) != ColumnType::Text || stmt->column_text(0) != project;
    });
    return ok;
  }
  auto stmt = db.prepare(kProjectRows);
  if (!stmt) return false;
  stmt->bind(1, project);
  std::vector<int64_t> ids;
  for (;;) {
    auto step = stmt->step();
    if (!step) return false;
    if (*step == Step::Done) break;
    ids.push_back(stmt->column_int(0));
  }
  std::sort(ids.begin(), ids.end());
  std::erase_if(matches, [&](const PhraseMatch& m) { return !std::binary_search(ids.begin(), ids.end(), m.rowid); });
  return true;
}

// The matches of one rowid range (only within `runs` when given), in rowid order, with their
// token counts unless `facts` has them.
std::optional<std::vector<PhraseMatch>> phrase_matches_in(Db& db, const std::string& phrase, int64_t first,
                                                          int64_t last, const RowFacts* facts, const RowRuns* runs) {
  std::vector<PhraseMatch> matches;
  const bool read = each_phrase_match(db, phrase, first, last, runs, [&](int64_t rowid, int64_t hits) {
    matches.push_back({rowid, hits, 0, 0});
    return true;
  });
  if (!read) return std::nullopt;
  const auto by_rowid = [](const PhraseMatch& a, const PhraseMatch& b) { return a.rowid < b.rowid; };
  if (!std::is_sorted(matches.begin(), matches.end(), by_rowid)) std::sort(matches.begin(), matches.end(), by_rowid);
  if (facts != nullptr) {
    for (PhraseMatch& m : matches) {
      m.tokens = facts->tokens_of(m.rowid);
      if (m.tokens < 0) return std::nullopt;  // a match the facts do not know: not this snapshot's
    }
  } else if (!read_tokens(db, matches)) {
    return std::nullopt;
  }
  return matches;
}

// bm25()'s average row length, as the phrase's table reports it: from the averages record, which
// the facts' sums equal.
double average_tokens(const RowFacts& facts) {
  int64_t total = 0;
  for (int64_t c : facts.sums.columns) total += c;
  return static_cast<double>(total) / static_cast<double>(facts.sums.rows);
}

// The rowids of the ranked prefix, or nothing when two of it that differ in hits or tokens are too
// close for this arithmetic to order as bm25() does.
std::optional<std::vector<int64_t>> ranked_rows(std::vector<PhraseMatch>& matches, size_t limit) {
  const size_t ranked = std::min(matches.size(), limit + 1);
  std::partial_sort(matches.begin(), matches.begin() + static_cast<std::ptrdiff_t>(ranked), matches.end(),
                    ranks_before);
  for (size_t i = 1; i < ranked; ++i) {
    const PhraseMatch& a = matches[i - 1];
    const PhraseMatch& b = matches[i];
    if ((a.hits != b.hits || a.tokens != b.tokens) && a.weight - b.weight <= kNearTie * a.weight) return std::nullopt;
  }
  std::vector<int64_t> rows;
  for (size_t i = 0; i < std::min(matches.size(), limit); ++i) rows.push_back(matches[i].rowid);
  return rows;
}

}  // namespace

// With every row's facts known the matches are ranked as they are read, in a bounded heap per
// part; otherwise all are gathered and ranked afterwards.
std::optional<PhraseRows> best_phrase_rows(VaultConnection* vault, Db& db, std::string_view q,
                                           const std::string& phrase, const std::optional<std::string>& project,
                                           size_t limit) {
  PhraseRows out;
  const std::shared_ptr<const RowFacts> facts = vault != nullptr ? row_facts(*vault, db) : nullptr;
  const bool ranked_while_read = facts != nullptr && facts->sums.rows > 0 && (!project || facts->projects_complete);
  const double facts_avgdl = ranked_while_read ? average_tokens(*facts) : 0;
  // A project no row is of is given an index no row has.
  const int32_t known = ranked_while_read && project ? facts->project_index(*project) : -1;
  const int32_t in_project =
      !project || !ranked_while_read ? -1 : known >= 0 ? known : static_cast<int32_t>(facts->projects.size());
  const auto began = std::chrono::steady_clock::now();
  // The index pages hold every project's rows: a project with a small share of them is read
  // through its own runs instead.
  const bool walk_pays = ranked_while_read && (known < 0 || facts->project_rows[static_cast<size_t>(known)] *
                                                                   kWalkedShare >= facts->sums.rows);
  // Within one project only its rows are read, where they lie in few runs; the filter below
  // still applies.
  std::optional<RowRuns> runs;
  bool runs_read = false;
  const auto read_runs = [&] {
    if (!runs_read && project && facts) runs = project_runs(*facts, *project);
    runs_read = true;
  };
  if (!walk_pays) read_runs();
  std::optional<BestMatches> single;
  if (ranked_while_read && (walk_pays || !runs)) {
    single = best_single_token_matches(db, q, *facts, in_project, facts_avgdl, limit + 1);
  }
  if (!single) read_runs();
  const RowRuns* in_runs = runs ? &*runs : nullptr;
  if (ranked_while_read) {
    std::optional<std::vector<BestMatches>> parts;
    if (single) {
      parts.emplace().push_back(std::move(*single));
    } else {
      parts = read_in_parts<BestMatches>(
          vault, db,
          [&](Db& part, int64_t first, int64_t last) {
            return best_matches_in(part, phrase, first, last, *facts, in_runs, in_project, facts_avgdl, limit + 1);
          },
          in_runs);
    }
    if (!parts) return std::nullopt;
    out.reading_matches = std::chrono::steady_clock::now() - began;
    std::vector<PhraseMatch> best;
    for (const BestMatches& part : *parts) {
      out.matches += part.matches;
      best.insert(best.end(), part.heap.begin(), part.heap.end());
    }
    if (out.matches == 0) return out;
    std::optional<std::vector<int64_t>> rows = ranked_rows(best, limit);
    if (!rows) return std::nullopt;
    out.rows = std::move(*rows);
    return out;
  }

  std::vector<PhraseMatch> matches;
  {
    const auto began = std::chrono::steady_clock::now();
    const std::optional<std::vector<std::vector<PhraseMatch>>> parts = read_in_parts<std::vector<PhraseMatch>>(
        vault, db,
        [&](Db& part, int64_t first, int64_t last) {
          return phrase_matches_in(part, phrase, first, last, facts.get(), in_runs);
        },
        in_runs);
    if (!parts) return std::nullopt;
    for (const std::vector<PhraseMatch>& part : *parts) matches.insert(matches.end(), part.begin(), part.end());
    out.reading_matches = std::chrono::steady_clock::now() - began;
    out.matches = matches.size();
  }
  if (matches.empty()) return out;

  double avgdl = 0;
  {
    auto stmt = prepare_with_match_stat(db, kPhraseTotals);
    if (!stmt) return std::nullopt;
    stmt->bind(1, phrase);
    auto step = stmt->step();
    if (!step || *step != Step::Row || stmt->column_type(0) != ColumnType::Integer ||
        stmt->column_type(1) != ColumnType::Integer || stmt->column_int(0) <= 0) {
      return std::nullopt;
    }
    avgdl = static_cast<double>(stmt->column_int(1)) / static_cast<double>(stmt->column_int(0));
  }

  const bool projects_known = facts != nullptr && std::all_of(matches.begin(), matches.end(), [&](const PhraseMatch& m) {
    return facts->project_of(m.rowid) >= 0;
  });
  if (project && projects_known) {
    const int32_t wanted = facts->project_index(*project);
    std::erase_if(matches, [&](const PhraseMatch& m) { return facts->project_of(m.rowid) != wanted; });
  } else if (project && !keep_project_rows(db, *project, matches)) {
    return std::nullopt;
  }

  for (PhraseMatch& m : matches) m.weight = phrase_weight(m.hits, m.tokens, avgdl);
  std::optional<std::vector<int64_t>> rows = ranked_rows(matches, limit);
  if (!rows) return std::nullopt;
  out.rows = std::move(*rows);
  return out;
}

}  // namespace quelt_lib::vault::detail
