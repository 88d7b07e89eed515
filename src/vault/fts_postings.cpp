#include "vault/fts_postings.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <string>

namespace quelt_lib::vault {

namespace {

// The index's pages live in vault_fts_data: the structure record at id 10, and each leaf page at
// its segment's id shifted past the page-number, height and doclist-index bits.
constexpr int64_t kStructureId = 10;
constexpr int kLeafIdShift = 37;
// Terms of the main index begin with this byte; prefix indexes use others.
constexpr char kMainIndex = '0';
// A structure record of the newer layout (tables with tombstones) says so after its cookie.
constexpr std::string_view kStructureV2("\xFF\x00\x00\x01", 4);
constexpr uint64_t kMaxLevels = 64;
constexpr const char* kStartPage =
    "SELECT pgno FROM vault_fts_idx WHERE segid = ?1 AND term <= ?2 ORDER BY term DESC LIMIT 1";

int64_t leaf_id(int64_t segment, int64_t page) { return (segment << kLeafIdShift) + page; }

inline bool varint_at(std::string_view bytes, size_t& at, uint64_t& v) {
  v = 0;
  for (int used = 1;; ++used) {
    if (at >= bytes.size()) return false;
    const auto byte = static_cast<unsigned char>(bytes[at++]);
    if (used == 9) {
      v = (v << 8) | byte;
      return true;
    }
    v = (v << 7) | (byte & 0x7f);
    if ((byte & 0x80) == 0) return true;
  }
}

size_t u16_at(std::string_view page, size_t at) {
  return (static_cast<size_t>(static_cast<unsigned char>(page[at])) << 8) | static_cast<unsigned char>(page[at + 1]);
}

struct Segment {
  int64_t id = 0;
  int64_t first = 0;
  int64_t last = 0;  // 0: emptied by a merge
};

// Newest first: level 0 before the deeper levels, and within a level the last (newest) first.
std::optional<std::vector<Segment>> segments_newest_first(std::string_view record) {
  if (record.size() < 4 || record.substr(4, kStructureV2.size()) == kStructureV2) return std::nullopt;
  size_t at = 4;
  uint64_t levels = 0;
  uint64_t total = 0;
  uint64_t writes = 0;
  if (!varint_at(record, at, levels) || !varint_at(record, at, total) || !varint_at(record, at, writes) ||
      levels > kMaxLevels) {
    return std::nullopt;
  }
  std::vector<Segment> out;
  for (uint64_t level = 0; level < levels; ++level) {
    uint64_t merging = 0;
    uint64_t count = 0;
    if (!varint_at(record, at, merging) || !varint_at(record, at, count) || count > total) return std::nullopt;
    std::vector<Segment> these;
    for (uint64_t i = 0; i < count; ++i) {
      uint64_t id = 0;
      uint64_t first = 0;
      uint64_t last = 0;
      if (!varint_at(record, at, id) || !varint_at(record, at, first) || !varint_at(record, at, last) || id == 0 ||
          id > 0xffff || last > INT32_MAX) {
        return std::nullopt;
      }
      these.push_back({static_cast<int64_t>(id), static_cast<int64_t>(first), static_cast<int64_t>(last)});
    }
    out.insert(out.end(), these.rbegin(), these.rend());
  }
  if (out.size() != total || at != record.size()) return std::nullopt;
  return out;
}

// Whole records of vault_fts_data through one incremental-blob handle, moved from row to row.
class Pages {
 public:
  explicit Pages(sqlite3* db) : db_(db) {}
  ~Pages() {
    if (blob_ != nullptr) sqlite3_blob_close(blob_);
  }
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;

  std::optional<std::string_view> read(int64_t id) {
    const int rc = blob_ != nullptr ? sqlite3_blob_reopen(blob_, id)
                                    : sqlite3_blob_open(db_, "main", "vault_fts_data", "block", id, 0, &blob_);
    if (rc != SQLITE_OK) {
      // A handle whose move failed is of no further use.
      if (blob_ != nullptr) sqlite3_blob_close(blob_);
      blob_ = nullptr;
      return std::nullopt;
    }
    const int size = sqlite3_blob_bytes(blob_);
    bytes_.resize(static_cast<size_t>(size));
    if (size > 0 && sqlite3_blob_read(blob_, bytes_.data(), size, 0) != SQLITE_OK) return std::nullopt;
    return std::string_view(bytes_);
  }

 private:
  sqlite3* db_;
  sqlite3_blob* blob_ = nullptr;
  std::string bytes_;
};

// One segment's doclist of the term, entry by entry: hits in the column, 0 when the token stands
// only in other columns, -1 for an entry without positions (a deleted row).
class Doclist {
 public:
  Doclist(int column, const RowFilter& keep) : column_(static_cast<uint64_t>(column)), keep_(keep) {}

  // Reads the entries in page[at, end). The first rowid read is a full value (the doclist's first
  // or a page's first), and when `rowid_at` is given it must start there.
  bool read(std::string_view page, size_t at, size_t end, std::optional<size_t> rowid_at) {
    const std::string_view bytes = page.substr(0, end);
    bool absolute = true;
    while (at < end) {
      if (left_ > 0) {
        if (!positions(bytes, at)) return false;
        continue;
      }
      if (absolute && rowid_at && at != *rowid_at) return false;
      uint64_t value = 0;
      uint64_t size = 0;
      if (!varint_at(bytes, at, value) || !varint_at(bytes, at, size)) return false;
      if (absolute) {
        if (started_ && static_cast<int64_t>(value) <= rowid_) return false;
        rowid_ = static_cast<int64_t>(value);
        started_ = true;
      } else {
        if (value == 0) return false;
        rowid_ += static_cast<int64_t>(value);
      }
      absolute = false;
      left_ = size >> 1;
      hits_ = left_ == 0 ? -1 : 0;
      col_ = 0;
      state_ = State::Start;
      fresh_ = true;
      skip_ = keep_ && !keep_(rowid_);
      if (left_ == 0 && !skip_) out_.push_back({rowid_, hits_});
    }
    return at == end;
  }

  bool in_positions() const { return left_ > 0; }
  std::vector<TermHits>& entries() { return out_; }

 private:
  // Position-list bytes from `at`, as far as the list or the page goes. Only the count matters, so
  // the varints are not decoded: each ends at a byte below 0x80, and a list's value 1 (a lone 0x01
  // where a varint starts; offsets are stored plus 2) says a column number follows.
  bool positions(std::string_view bytes, size_t& at) {
    if (skip_) {
      const size_t n = std::min<size_t>(left_, bytes.size() - at);
      at += n;
      left_ -= n;
      return true;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    if (fresh_ && at + left_ <= bytes.size() && whole_list(p + at)) {
      at += left_;
      left_ = 0;
      out_.push_back({rowid_, hits_});
      return true;
    }
    fresh_ = false;
    const size_t stop = std::min<size_t>(bytes.size(), at + left_);
    const size_t from = at;
    for (; at < stop; ++at) {
      const unsigned char b = p[at];
      if (state_ == State::Column) {
        col_ = (col_ << 7) | (b & 0x7f);
        if (b < 0x80) state_ = State::Start;
      } else if (state_ == State::Start && b < 2) {
        if (b == 0) return false;
        state_ = State::Column;
        col_ = 0;
      } else if (b < 0x80) {
        if (col_ == column_) ++hits_;
        state_ = State::Start;
      } else {
        state_ = State::Inside;
      }
    }
    left_ -= at - from;
    if (left_ == 0) {
      if (state_ != State::Start) return false;
      out_.push_back({rowid_, hits_});
    }
    return true;
  }

  // A list on one page with at most one column: counted without a branch per byte, which the
  // byte-wise walk above mispredicts on about every other byte. False: the walk reads it.
  bool whole_list(const unsigned char* list) {
    fresh_ = false;
    uint64_t ends = 0;
    uint64_t markers = 0;
    uint64_t zeros = 0;
    uint64_t at_start = 1;
    for (uint64_t i = 0; i < left_; ++i) {
      const uint64_t end = list[i] < 0x80;
      markers += at_start & (list[i] == 1);
      zeros += at_start & (list[i] == 0);
      ends += end;
      at_start = end;
    }
    if (at_start == 0 || zeros != 0) return false;
    if (markers == 0) {
      hits_ = column_ == 0 ? static_cast<int32_t>(ends) : 0;
      return true;
    }
    if (markers != 1 || list[0] != 1 || left_ < 2 || list[1] >= 0x80) return false;
    hits_ = list[1] == column_ ? static_cast<int32_t>(ends - 2) : 0;
    return true;
  }

  enum class State { Start, Inside, Column };

  uint64_t column_;
  std::vector<TermHits> out_;
  int64_t rowid_ = 0;
  uint64_t left_ = 0;
  int32_t hits_ = 0;
  uint64_t col_ = 0;
  State state_ = State::Start;
  bool fresh_ = false;  // at the start of a position list
  const RowFilter& keep_;
  bool skip_ = false;  // the current entry's row is not wanted
  bool started_ = false;
};

struct Leaf {
  std::string_view bytes;
  size_t rowid_at = 0;   // the first rowid before the page's first term; 0: none
  size_t size_leaf = 0;  // where the page's term offsets begin
  std::vector<size_t> terms;
};

std::optional<Leaf> leaf_of(std::string_view bytes) {
  if (bytes.size() < 4) return std::nullopt;
  Leaf leaf{bytes, u16_at(bytes, 0), u16_at(bytes, 2), {}};
  if (leaf.size_leaf < 4 || leaf.size_leaf > bytes.size() ||
      (leaf.rowid_at != 0 && (leaf.rowid_at < 4 || leaf.rowid_at >= leaf.size_leaf))) {
    return std::nullopt;
  }
  size_t at = leaf.size_leaf;
  size_t offset = 0;
  while (at < bytes.size()) {
    uint64_t delta = 0;
    if (!varint_at(bytes, at, delta)) return std::nullopt;
    offset += delta;
    if (offset < 4 || offset >= leaf.size_leaf || (!leaf.terms.empty() && offset <= leaf.terms.back())) {
      return std::nullopt;
    }
    leaf.terms.push_back(offset);
  }
  return leaf;
}

// Appends the segment's entries for `term` to `doclist`; false on anything unexpected.
bool walk_segment(core::sqlite::Db& db, Pages& pages, const Segment& segment, const std::string& term,
                  Doclist& doclist) {
  if (segment.last == 0) return true;
  if (segment.first < 1 || segment.first > segment.last) return false;
  int64_t page_no = segment.first;
  {
    auto start = db.prepare(kStartPage);
    if (!start) return false;
    start->bind(1, segment.id).bind_blob(2, term);
    auto step = start->step();
    if (!step) return false;
    if (*step == core::sqlite::Step::Row) page_no = std::max(page_no, start->column_int(0) >> 1);
  }
  if (page_no > segment.last) return false;
  std::optional<std::string_view> bytes = pages.read(leaf_id(segment.id, page_no));
  if (!bytes) return false;
  std::optional<Leaf> leaf = leaf_of(*bytes);
  if (!leaf) return false;
  std::string current;
  bool found = false;
  for (size_t k = 0; k < leaf->terms.size() && !found; ++k) {
    size_t at = leaf->terms[k];
    const std::string_view b = leaf->bytes.substr(0, leaf->size_leaf);
    uint64_t keep = 0;
    uint64_t added = 0;
    if (k > 0 && !varint_at(b, at, keep)) return false;
    if (!varint_at(b, at, added) || keep > current.size() || added > b.size() - at) return false;
    current.resize(keep);
    current.append(b.substr(at, added));
    at += added;
    const int order = current.compare(term);
    if (order < 0) continue;
    if (order > 0) return true;  // not in this segment
    found = true;
    const bool last_term = k + 1 == leaf->terms.size();
    if (!doclist.read(leaf->bytes, at, last_term ? leaf->size_leaf : leaf->terms[k + 1], std::nullopt)) return false;
    if (!last_term) return !doclist.in_positions();
  }
  if (!found) return true;
  // The doclist goes on over the following pages until a term starts or the segment ends.
  for (int64_t next = page_no + 1;; ++next) {
    if (next > segment.last) return !doclist.in_positions();
    bytes = pages.read(leaf_id(segment.id, next));
    if (!bytes) return false;
    leaf = leaf_of(*bytes);
    if (!leaf) return false;
    const bool has_term = !leaf->terms.empty();
    const size_t end = has_term ? leaf->terms.front() : leaf->size_leaf;
    if (!doclist.in_positions() && leaf->rowid_at == 0) return has_term && end == 4;
    // Without a rowid before the first term, a rowid cannot start here: 0 is no offset of one.
    if (!doclist.read(leaf->bytes, 4, end, leaf->rowid_at)) return false;
    if (has_term) return !doclist.in_positions();
  }
}

}  // namespace

std::optional<uint64_t> read_fts_varint(std::string_view record, size_t& at) {
  uint64_t v = 0;
  if (!varint_at(record, at, v)) return std::nullopt;
  return v;
}

std::optional<std::vector<TermHits>> column_term_hits(core::sqlite::Db& db, std::string_view token, int column,
                                                      const RowFilter& keep) {
  if (token.empty()) return std::nullopt;
  Pages pages(db.raw());
  const std::optional<std::string_view> structure = pages.read(kStructureId);
  if (!structure) return std::nullopt;
  const std::optional<std::vector<Segment>> segments = segments_newest_first(*structure);
  if (!segments) return std::nullopt;
  const std::string term = kMainIndex + std::string(token);
  std::vector<std::vector<TermHits>> found;  // newest first
  for (const Segment& segment : *segments) {
    Doclist doclist(column, keep);
    if (!walk_segment(db, pages, segment, term, doclist)) return std::nullopt;
    if (!doclist.entries().empty()) found.push_back(std::move(doclist.entries()));
  }
  // Segments that hold rowids apart (rows only ever added) are joined in rowid order; where they
  // overlap (deleted or replaced rows), a rowid's newest entry holds.
  std::vector<size_t> order(found.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return found[a].front().rowid < found[b].front().rowid; });
  bool apart = true;
  for (size_t i = 1; i < order.size(); ++i) {
    if (found[order[i]].front().rowid <= found[order[i - 1]].back().rowid) apart = false;
  }
  std::vector<TermHits> out;
  if (apart) {
    size_t total = 0;
    for (const std::vector<TermHits>& entries : found) total += entries.size();
    out.reserve(total);
    for (size_t i : order) {
      for (const TermHits& e : found[i]) {
        if (e.hits > 0) out.push_back(e);
      }
    }
    return out;
  }
  std::vector<TermHits> all;
  for (const std::vector<TermHits>& entries : found) all.insert(all.end(), entries.begin(), entries.end());
  std::stable_sort(all.begin(), all.end(), [](const TermHits& a, const TermHits& b) { return a.rowid < b.rowid; });
  for (size_t i = 0; i < all.size(); ++i) {
    if (i > 0 && all[i].rowid == all[i - 1].rowid) continue;
    if (all[i].hits > 0) out.push_back(all[i]);
  }
  return out;
}

}  // namespace quelt_lib::vault
