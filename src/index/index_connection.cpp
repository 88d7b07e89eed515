#include "index/index_connection.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "core/text.hpp"
#include "index/index_rpc.hpp"

namespace quelt_lib::index {

namespace {

using core::sqlite::CachedStmt;
using core::sqlite::Db;
using core::sqlite::Step;

// Longer queries are left to the statement (SQLite refuses LIKE patterns beyond 50,000 bytes).
constexpr size_t kLongestIndexedQuery = 4096;

// Text that SQLite's LIKE compares as its bytes with ASCII letters folded: valid UTF-8 without NUL
// (LIKE stops there) and without U+FFFE or U+FFFF (LIKE reads both as U+FFFD).
bool likes_as_bytes(std::string_view text) {
  bool ascii = true;
  for (char c : text) {
    if (c == '\0') return false;
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
  }
  if (ascii) return true;
  return core::text::is_valid_utf8(text) && text.find("\xEF\xBF\xBE") == std::string_view::npos &&
         text.find("\xEF\xBF\xBF") == std::string_view::npos;
}

// The first eight bytes as one number that sorts as they do (names hold no NUL, so the zeros
// after a short name sort first, as its end does).
uint64_t head_bytes(std::string_view name) {
  uint64_t head = 0;
  for (size_t i = 0; i < 8; ++i) head = (head << 8) | (i < name.size() ? static_cast<unsigned char>(name[i]) : 0);
  return head;
}

void fold_ascii(char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] >= 'A' && p[i] <= 'Z') p[i] = static_cast<char>(p[i] - 'A' + 'a');
  }
}

}  // namespace

// Every definition's name once, in the statement's order for names of one rank (length in code
// points, then bytes, then id), so a search reads the names in that order and stops when the
// prefix rank is full. The rows themselves are read by id when a search returns them.
class SymbolNameIndex {
 public:
  core::Result<std::vector<SymbolHit>> search(Db& db, const std::string& query, const std::optional<std::string>& kind,
                                              uint32_t limit);

 private:
  struct Entry {
    int64_t id;
    uint64_t head;   // head_bytes(name), to sort without reading the names
    uint32_t start;  // in names_ and folded_
    uint32_t size;
    int64_t chars;   // SQLite's length()
    uint32_t kind;   // in kinds_
  };

  core::Status rebuild(Db& db);
  std::string_view name(const Entry& e) const { return std::string_view(names_).substr(e.start, e.size); }

  std::optional<int64_t> version_;
  bool usable_ = false;  // false: some name or kind is not plain text; the statement answers
  std::vector<Entry> entries_;
  std::vector<uint32_t> starts_;  // entries_[i].start, for finding the entry of an offset
  std::string names_;              // each name followed by NUL, in entry order
  std::string folded_;             // the same, ASCII letters lower-cased
  std::vector<std::string> kinds_;
};

core::Status SymbolNameIndex::rebuild(Db& db) {
  entries_.clear();
  starts_.clear();
  names_.clear();
  folded_.clear();
  kinds_.clear();
  usable_ = false;

  // SQLite itself must fold case as described; a build with Unicode-aware LIKE is left to it.
  {
    core::Result<CachedStmt> probe = db.cached("SELECT 'Ä' LIKE 'ä'");
    QUELT_RETURN_IF_ERROR(probe);
    core::Result<Step> step = (*probe)->step();
    QUELT_RETURN_IF_ERROR(step);
    if (*step == Step::Row && (*probe)->column_int(0) != 0) return {};
  }

  // The statement's join with files, as a lookup in their ids: one scan of symbols instead of a
  // search in files for each row.
  std::vector<int64_t> file_ids;
  {
    core::Result<CachedStmt> files = db.cached("SELECT id FROM files ORDER BY id");
    QUELT_RETURN_IF_ERROR(files);
    for (;;) {
      core::Result<Step> step = (*files)->step();
      QUELT_RETURN_IF_ERROR(step);
      if (*step == Step::Done) break;
      file_ids.push_back((*files)->column_int(0));
    }
  }
  core::Result<CachedStmt> stmt = db.cached(
      "SELECT s.id, s.name, s.kind, length(s.name), typeof(s.name) = 'text' AND typeof(s.kind) = 'text', "
      "s.file_id, typeof(s.file_id) = 'integer' FROM symbols s WHERE +s.is_def = 1");
  QUELT_RETURN_IF_ERROR(stmt);
  std::string raw;
  std::vector<Entry> read;
  std::unordered_map<std::string, uint32_t> kind_ids;
  bool plain = true;
  for (;;) {
    core::Result<Step> step = (*stmt)->step();
    QUELT_RETURN_IF_ERROR(step);
    if (*step == Step::Done) break;
    if ((*stmt)->column_int(6) == 0) plain = false;
    if (!std::binary_search(file_ids.begin(), file_ids.end(), (*stmt)->column_int(5))) continue;
    const std::string nm = (*stmt)->column_text(1);
    std::string kd = (*stmt)->column_text(2);
    if ((*stmt)->column_int(4) == 0 || !likes_as_bytes(nm)) plain = false;
    if (raw.size() + nm.size() > UINT32_MAX / 2) plain = false;
    if (!plain) continue;
    auto [it, added] = kind_ids.try_emplace(std::move(kd), static_cast<uint32_t>(kinds_.size()));
    if (added) kinds_.push_back(it->first);
    read.push_back({(*stmt)->column_int(0), head_bytes(nm), static_cast<uint32_t>(raw.size()),
                    static_cast<uint32_t>(nm.size()), (*stmt)->column_int(3), it->second});
    raw += nm;
  }
  if (!plain) {
    kinds_.clear();
    return {};
  }
  std::string_view all(raw);
  std::sort(read.begin(), read.end(), [&](const Entry& a, const Entry& b) {
    if (a.chars != b.chars) return a.chars < b.chars;
    if (a.head != b.head) return a.head < b.head;
    const int c = a.size <= 8 || b.size <= 8 ? int(a.size) - int(b.size)
                                             : all.substr(a.start + 8, a.size - 8).compare(all.substr(b.start + 8, b.size - 8));
    if (c != 0) return c < 0;
    return a.id < b.id;
  });
  names_.reserve(raw.size() + read.size());
  starts_.reserve(read.size());
  for (Entry& e : read) {
    const std::string_view nm = all.substr(e.start, e.size);
    e.start = static_cast<uint32_t>(names_.size());
    starts_.push_back(e.start);
    names_.append(nm);
    names_.push_back('\0');
  }
  folded_ = names_;
  fold_ascii(folded_.data(), folded_.size());
  entries_ = std::move(read);
  usable_ = true;
  return {};
}

core::Result<std::vector<SymbolHit>> SymbolNameIndex::search(Db& db, const std::string& query,
                                                             const std::optional<std::string>& kind, uint32_t limit) {
  if (query.size() > kLongestIndexedQuery || !likes_as_bytes(query)) {
    return search_symbols_query(db, query, kind, limit);
  }
  // One snapshot for the version, the names and the rows read by id.
  core::Result<core::sqlite::Transaction> txn = core::sqlite::Transaction::begin(db, core::sqlite::Transaction::Mode::Deferred);
  QUELT_RETURN_IF_ERROR(txn);
  int64_t version = 0;
  {
    core::Result<CachedStmt> stmt = db.cached("PRAGMA data_version");
    QUELT_RETURN_IF_ERROR(stmt);
    core::Result<Step> step = (*stmt)->step();
    QUELT_RETURN_IF_ERROR(step);
    version = *step == Step::Row ? (*stmt)->column_int(0) : 0;
  }
  if (version_ != version) {
    version_.reset();
    QUELT_TRY(rebuild(db));
    version_ = version;
  }
  if (!usable_) return search_symbols_query(db, query, kind, limit);

  const size_t want = search_symbols_limit(limit);
  std::optional<uint32_t> kind_id;
  if (kind) {
    auto it = std::find(kinds_.begin(), kinds_.end(), *kind);
    if (it == kinds_.end()) return std::vector<SymbolHit>();
    kind_id = static_cast<uint32_t>(it - kinds_.begin());
  }
  const auto kind_ok = [&](const Entry& e) { return !kind_id || e.kind == *kind_id; };

  // Rank 0, the name itself: one run of entries in the sorted order.
  std::vector<int64_t> exact;
  const int64_t query_chars = static_cast<int64_t>(core::text::char_count(query));
  auto at = std::lower_bound(entries_.begin(), entries_.end(), query, [&](const Entry& e, const std::string& q) {
    if (e.chars != query_chars) return e.chars < query_chars;
    return name(e) < std::string_view(q);
  });
  for (; at != entries_.end() && at->chars == query_chars && name(*at) == query && exact.size() < want; ++at) {
    if (kind_ok(*at)) exact.push_back(at->id);
  }

  // Ranks 1 (starts with the query) and 2 (contains it), each already in order.
  std::vector<int64_t> prefix, contains;
  const size_t need = want - exact.size();
  if (need > 0) {
    std::string needle = query;
    fold_ascii(needle.data(), needle.size());
    const char* base = folded_.data();
    size_t pos = 0;
    while (pos < folded_.size() && prefix.size() < need) {
      const void* hit = memmem(base + pos, folded_.size() - pos, needle.data(), needle.size());
      if (!hit) break;
      const size_t off = static_cast<const char*>(hit) - base;
      const size_t i = static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), off) - starts_.begin()) - 1;
      const Entry& e = entries_[i];
      pos = size_t(e.start) + e.size + 1;
      if (!kind_ok(e) || name(e) == query) continue;
      if (off == e.start) {
        prefix.push_back(e.id);
      } else if (contains.size() < need) {
        contains.push_back(e.id);
      }
    }
  }

  std::vector<SymbolHit> hits;
  hits.reserve(want);
  for (const std::vector<int64_t>* ids : {&exact, &prefix, &contains}) {
    for (int64_t id : *ids) {
      if (hits.size() == want) break;
      core::Result<std::optional<SymbolHit>> row = definition_by_id(db, id);
      QUELT_RETURN_IF_ERROR(row);
      if (*row) hits.push_back(std::move(**row));
    }
  }
  (void)txn->commit();
  return hits;
}

core::Result<IndexConnection> IndexConnection::open(const std::filesystem::path& dbPath) {
  core::Result<core::sqlite::Db> db = open_index_db_readonly(dbPath);
  QUELT_RETURN_IF_ERROR(db);
  return IndexConnection(std::move(*db));
}

core::Result<IndexConnection> IndexConnection::open_project(std::string_view projectRoot) {
  return open(index_db_path(projectRoot));
}

IndexConnection::IndexConnection(core::sqlite::Db db) : db_(std::move(db)), names_(std::make_unique<SymbolNameIndex>()) {}
IndexConnection::IndexConnection(IndexConnection&&) noexcept = default;
IndexConnection& IndexConnection::operator=(IndexConnection&&) noexcept = default;
IndexConnection::~IndexConnection() = default;

core::Result<std::vector<SymbolHit>> IndexConnection::search_symbols(const std::string& query,
                                                                     const std::optional<std::string>& kind,
                                                                     uint32_t limit) {
  return names_->search(db_, query, kind, limit);
}

}  // namespace quelt_lib::index
