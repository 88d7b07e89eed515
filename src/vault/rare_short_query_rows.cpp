#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "core/text.hpp"
#include "core/thread.hpp"
#include "vault/detail/fts5_functions.hpp"
#include "vault/detail/row_facts.hpp"
#include "vault/detail/search_in_parts.hpp"
#include "vault/detail/short_query_rows.hpp"

namespace quelt_lib::vault::detail {

namespace text = core::text;
using core::sqlite::ColumnType;
using core::sqlite::Db;
using core::sqlite::Step;

namespace {

// ---- Rare short queries from the trigram index -----------------------------------------------------
//
// A text holding a query of one or two characters holds a trigram that begins with it, or holds
// it within its last two characters (before a NUL: the tokenizer, LIKE and substr() all stop
// there). The first kind are the documents of the index's terms that begin with the query folded
// as the tokenizer folds (LIKE folds ASCII only, so its matches are among them); the second comes
// from the rows' last two characters, kept in memory. Together they hold every match, and each is
// checked with LIKE, so the answer is the statement's for any texts.

// Terms in rowid order per term, so one document's instances of a term come together.
constexpr const char* kVocabTable =
    "CREATE VIRTUAL TABLE IF NOT EXISTS temp.vault_fts_instances USING fts5vocab(main, vault_fts, instance)";
constexpr const char* kTermsFrom = "SELECT term, doc, col FROM temp.vault_fts_instances WHERE term >= ?1 AND term < ?2";
constexpr const char* kTails =
    "SELECT id, CASE WHEN typeof(c4) = 'text' THEN substr(c4, -2) END FROM vault_fts_content "
    "WHERE id BETWEEN ?1 AND ?2";
constexpr const char* kCandidate =
    "SELECT c2 FROM vault_fts_content WHERE id = ?1 AND c4 LIKE ?2 ESCAPE '\\' AND (?3 IS NULL OR c0 = ?3)";
// Beyond this many documents (and at least kRareCandidates) checking them one by one costs more
// than the scan in parts.
constexpr int64_t kRareCandidates = 4096;
constexpr int64_t kRowsPerCandidate = 64;
// A tail that is not two valid characters, or a text that is not text: always checked.
constexpr uint64_t kAnyTail = ~uint64_t{0};

// The query's characters as the vault's tokenizer folds them; nothing when it cannot tell.
std::optional<std::string> folded_by_tokenizer(Db& db, std::string_view q) {
  const size_t chars = text::char_count(q);
  if (chars < 1 || chars > 2) return std::nullopt;
  // Padded to one trigram with a letter the tokenizer leaves as it is.
  const size_t pad = 3 - chars;
  const std::optional<std::vector<std::string>> tokens = query_tokens(db, std::string(q) + std::string(pad, 'a'));
  if (!tokens || tokens->empty()) return std::nullopt;
  std::string first = tokens->front();
  if (first.size() <= pad || !first.ends_with(std::string(pad, 'a'))) return std::nullopt;
  first.resize(first.size() - pad);
  return first;
}

// The documents with a term of the text column that begins with `prefix`, in rowid order;
// nothing past `cap` of them.
std::optional<std::vector<int64_t>> indexed_candidates(Db& db, const std::string& prefix, int64_t cap) {
  if (!db.exec(kVocabTable)) return std::nullopt;
  auto stmt = db.prepare(kTermsFrom);
  if (!stmt) return std::nullopt;
  // Folded UTF-8 has no 0xFF byte, so the prefix with its last byte raised bounds the terms.
  std::string beyond = prefix;
  beyond.back() = static_cast<char>(static_cast<unsigned char>(beyond.back()) + 1);
  stmt->bind(1, prefix).bind(2, beyond);
  std::vector<int64_t> docs;
  std::string term;
  for (;;) {
    auto step = stmt->step();
    if (!step) return std::nullopt;
    if (*step == Step::Done) break;
    if (stmt->column_type(0) != ColumnType::Text) return std::nullopt;
    term = stmt->column_text(0);
    if (!term.starts_with(prefix)) continue;
    if (stmt->column_text(2) != "text") continue;
    const int64_t doc = stmt->column_int(1);
    if (!docs.empty() && docs.back() == doc) continue;
    docs.push_back(doc);
    if (static_cast<int64_t>(docs.size()) > cap) return std::nullopt;
  }
  std::sort(docs.begin(), docs.end());
  docs.erase(std::unique(docs.begin(), docs.end()), docs.end());
  return docs;
}

uint64_t packed_tail(const core::sqlite::Stmt& row) {
  if (row.column_type(1) != ColumnType::Text) return kAnyTail;
  const std::string tail = row.column_text(1);
  if (tail.size() > sizeof(uint64_t) || !text::is_valid_utf8(tail)) return kAnyTail;
  uint64_t packed = 0;
  std::memcpy(&packed, tail.data(), tail.size());
  return packed;
}

// Whether the query (valid UTF-8, no NUL) lies in the packed tail, ASCII case ignored as LIKE does.
bool tail_holds(uint64_t packed, std::string_view q) {
  if (packed == kAnyTail) return true;
  char bytes[sizeof packed];
  std::memcpy(bytes, &packed, sizeof packed);
  const std::string_view tail(bytes, std::find(bytes, bytes + sizeof packed, '\0') - bytes);
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t at = 0; at + q.size() <= tail.size(); ++at) {
    size_t i = 0;
    while (i < q.size() && lower(tail[at + i]) == lower(q[i])) ++i;
    if (i == q.size()) return true;
  }
  return false;
}

// The last two characters of each row the facts cover, grown with the facts they were read for.
struct RowTails {
  uint64_t lineage = 0;
  int64_t first = 1;
  std::vector<uint64_t> tails;  // kAnyTail where no row was read

  int64_t last() const { return first + static_cast<int64_t>(tails.size()) - 1; }
};

bool add_tails(VaultConnection& vault, Db& db, RowTails& out, int64_t from, int64_t to) {
  using Tails = std::vector<std::pair<int64_t, uint64_t>>;
  const RowRuns range{{from, to}};
  const std::optional<std::vector<Tails>> parts = read_in_parts<Tails>(
      &vault, db,
      [](Db& part, int64_t first, int64_t last) -> std::optional<Tails> {
        auto stmt = part.prepare(kTails);
        if (!stmt) return std::nullopt;
        stmt->bind(1, first).bind(2, last);
        Tails found;
        for (;;) {
          auto step = stmt->step();
          if (!step) return std::nullopt;
          if (*step == Step::Done) return found;
          found.push_back({stmt->column_int(0), packed_tail(*stmt)});
        }
      },
      &range);
  if (!parts) return false;
  out.tails.resize(static_cast<size_t>(to - out.first + 1), kAnyTail);
  for (const Tails& part : *parts) {
    for (const auto& [id, tail] : part) {
      if (id >= out.first && id <= to) out.tails[static_cast<size_t>(id - out.first)] = tail;
    }
  }
  return true;
}

// The tails for the facts of this snapshot: the kept ones grown by the rows added since, or all
// read again when the facts were (unless `grow_only`: then nothing).
std::shared_ptr<const RowTails> row_tails(VaultConnection& vault, Db& db, const RowFacts& facts, bool grow_only) {
  std::shared_ptr<const RowTails> kept;
  {
    std::lock_guard lock(vault.rowFactsMu);
    kept = std::static_pointer_cast<const RowTails>(vault.rowTails);
  }
  if (facts.tokens.empty()) return std::make_shared<RowTails>();
  if (kept && kept->lineage == facts.lineage && kept->first == facts.first && kept->last() >= facts.last()) return kept;
  std::shared_ptr<RowTails> tails;
  if (kept && kept->lineage == facts.lineage && kept->first == facts.first) {
    tails = std::make_shared<RowTails>(*kept);
    if (!add_tails(vault, db, *tails, kept->last() + 1, facts.last())) return nullptr;
  } else {
    if (grow_only) return nullptr;
    tails = std::make_shared<RowTails>();
    tails->lineage = facts.lineage;
    tails->first = facts.first;
    if (!add_tails(vault, db, *tails, facts.first, facts.last())) return nullptr;
  }
  std::lock_guard lock(vault.rowFactsMu);
  const auto current = std::static_pointer_cast<const RowTails>(vault.rowTails);
  if (!current || current->lineage != tails->lineage || current->last() <= tails->last()) vault.rowTails = tails;
  return tails;
}

// Reading every row's tail costs about one scan of the texts: it is done beside the searches,
// which scan as before until it is there.
void read_tails_beside(VaultConnection& vault) {
  std::thread finished;
  {
    std::lock_guard lock(vault.rowFactsMu);
    if (vault.tailsReading) return;
    finished = std::move(vault.tailsReader);
    vault.tailsReading = true;
  }
  if (finished.joinable()) finished.join();
  core::Result<std::thread> reader = core::spawn_named("quelt-vault-tails", [&vault] {
    if (std::optional<VaultReader> reader = VaultReader::lend(vault)) {
      auto snapshot = core::sqlite::Transaction::begin(reader->db(), core::sqlite::Transaction::Mode::Deferred);
      if (snapshot) {
        if (const std::shared_ptr<const RowFacts> facts = row_facts(vault, reader->db())) {
          (void)row_tails(vault, reader->db(), *facts, false);
        }
        (void)snapshot->commit();
      }
    }
    std::lock_guard lock(vault.rowFactsMu);
    vault.tailsReading = false;
  });
  std::lock_guard lock(vault.rowFactsMu);
  if (reader) {
    vault.tailsReader = std::move(*reader);
  } else {
    vault.tailsReading = false;
  }
}

}  // namespace

std::optional<std::vector<int64_t>> rare_substring_rows(VaultConnection& vault, Db& db, std::string_view q,
                                                        const std::string& pattern,
                                                        const std::optional<std::string>& project, int64_t limit) {
  if (!text::is_valid_utf8(q) || q.find('\0') != std::string_view::npos) return std::nullopt;
  const std::shared_ptr<const RowFacts> facts = row_facts(vault, db);
  if (!facts) return std::nullopt;
  const std::optional<std::string> prefix = folded_by_tokenizer(db, q);
  if (!prefix || prefix->empty()) return std::nullopt;
  const int64_t cap = std::max(kRareCandidates, facts->sums.rows / kRowsPerCandidate);
  std::optional<std::vector<int64_t>> candidates = indexed_candidates(db, *prefix, cap);
  if (!candidates) return std::nullopt;
  const bool in_search = vault.searchParts.tailsInSearch;
  const std::shared_ptr<const RowTails> tails = row_tails(vault, db, *facts, !in_search);
  if (!tails) {
    if (!in_search) read_tails_beside(vault);
    return std::nullopt;
  }
  const int32_t wanted = project ? facts->project_index(*project) : -1;
  // A row of another known project cannot match; one whose project is not known is checked.
  const auto may_match = [&](int64_t id) {
    if (!project) return true;
    const int32_t of = facts->project_of(id);
    return of < 0 || of == wanted;
  };
  std::erase_if(*candidates, [&](int64_t id) { return !may_match(id); });
  const size_t indexed = candidates->size();
  for (size_t i = 0; i < tails->tails.size(); ++i) {
    const int64_t id = tails->first + static_cast<int64_t>(i);
    if (facts->tokens_of(id) >= 0 && may_match(id) && tail_holds(tails->tails[i], q)) candidates->push_back(id);
  }
  if (static_cast<int64_t>(candidates->size()) > 2 * cap) return std::nullopt;
  std::inplace_merge(candidates->begin(), candidates->begin() + static_cast<std::ptrdiff_t>(indexed),
                     candidates->end());
  candidates->erase(std::unique(candidates->begin(), candidates->end()), candidates->end());

  auto check = db.prepare(kCandidate);
  if (!check) return std::nullopt;
  check->bind(2, pattern);
  if (project) {
    check->bind(3, *project);
  } else {
    check->bind_null(3);
  }
  std::vector<LaterRow> found;
  for (int64_t id : *candidates) {
    (void)check->reset();
    check->bind(1, id);
    auto step = check->step();
    if (!step) return std::nullopt;
    if (*step == Step::Done) continue;
    const ColumnType type = check->column_type(0);
    if (type != ColumnType::Integer && type != ColumnType::Null) return std::nullopt;
    found.push_back({id, type == ColumnType::Null ? std::nullopt : std::optional(check->column_int(0))});
  }
  const size_t wanted_rows = std::min(found.size(), static_cast<size_t>(limit));
  std::partial_sort(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(wanted_rows), found.end(), newer_row);
  std::vector<int64_t> rows;
  for (size_t i = 0; i < wanted_rows; ++i) rows.push_back(found[i].id);
  return rows;
}

}  // namespace quelt_lib::vault::detail
