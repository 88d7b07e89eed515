// Queries of one or two characters: the substring statement's rows, newest first, found without
// sorting every match. Private to vault.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite.hpp"
#include "vault/vault_state.hpp"

namespace quelt_lib::vault::detail {

using core::sqlite::Db;

struct LaterRow {
  int64_t id = 0;
  std::optional<int64_t> ts;
};

// Newest first (no time sorts after every time), ties by rowid as the statement's sort leaves them.
bool newer_row(const LaterRow& a, const LaterRow& b);

// The substring statement's rowids for a query that few rows match; nothing when the query is
// not rare or the index and facts cannot tell.
std::optional<std::vector<int64_t>> rare_substring_rows(VaultConnection& vault, Db& db, std::string_view q,
                                                        const std::string& pattern,
                                                        const std::optional<std::string>& project, int64_t limit);

// The rowids of the substring statement's answer, in its order; nothing when the statement itself
// must decide (no time index on this file, or times that are not integers).
std::optional<std::vector<int64_t>> newest_substring_rows(VaultConnection* vault, Db& db, std::string_view q,
                                                          const std::string& pattern,
                                                          const std::optional<std::string>& project, int64_t limit);

}  // namespace quelt_lib::vault::detail
