// How often one token of the vault's full-text index stands in one column of each row, read
// straight from the index's own pages: the count is all a one-token phrase's score needs, so no
// position leaves this walk and no row goes through SQLite's virtual table. Anything in the pages
// this walk does not know gives nothing, and the caller asks SQLite instead. The pages are read in
// the layout of kVaultFtsSpec's table: full detail, no prefix indexes, the legacy structure record.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "core/sqlite.hpp"

namespace quelt_lib::vault {

struct TermHits {
  int64_t rowid = 0;
  int32_t hits = 0;
};

// Which rowids the caller wants; empty: all.
using RowFilter = std::function<bool(int64_t rowid)>;

// Every row whose `column` holds `token` (the bytes the tokenizer writes into the index), in rowid
// order, each with how many times; rows where the token stands only in other columns, and rows
// `keep` refuses, are left out. Reads the committed index only, so it must run on a connection
// without pending writes of its own (a reader), inside the caller's snapshot.
std::optional<std::vector<TermHits>> column_term_hits(core::sqlite::Db& db, std::string_view token, int column,
                                                      const RowFilter& keep = {});

// One SQLite varint as the index's records hold them (sizes, averages, pages).
std::optional<uint64_t> read_fts_varint(std::string_view record, size_t& at);

}  // namespace quelt_lib::vault
