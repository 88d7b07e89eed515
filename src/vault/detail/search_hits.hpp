// The hits of a vault search: the statement that ranks every match, and the hits of rows chosen
// by a faster path, with their snippets. Private to vault.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/sqlite.hpp"
#include "vault/vault_search.hpp"

namespace quelt_lib::vault::detail {

using core::sqlite::Db;

// The text column's phrase for MATCH, and the LIKE pattern of a substring query.
std::string phrase_of(std::string_view query);
std::string like_pattern(std::string_view query);

// The statement that ranks every match before the limit applies: a phrase query from three
// characters on, else a substring match, newest first.
std::vector<VaultHit> hits_by_statement(Db& db, const std::optional<std::string>& project, std::string_view q,
                                        int64_t limit);

// The hits of chosen rows, in the given order, taken from `known` or else read one by one. A row
// that has gone or cannot be mapped is left out; an error ends the list, as with the statement.
std::vector<VaultHit> hits_of_rows(Db& db, bool phrase, std::string_view q, const std::vector<int64_t>& rows,
                                   std::unordered_map<int64_t, VaultHit> known = {});

// The snippets of chosen rows, cut by one query over their rowid range, or on a copy of them.
std::unordered_map<int64_t, VaultHit> phrase_hits_in_range(Db& db, const std::string& phrase,
                                                           const std::vector<int64_t>& rows);
// The copies live inside a savepoint that is rolled back: nothing of them stays, and the full-text
// table drops its pending rows without writing them.
std::unordered_map<int64_t, VaultHit> phrase_hits_by_copy(Db& db, const std::string& phrase,
                                                          const std::vector<int64_t>& rows);

}  // namespace quelt_lib::vault::detail
