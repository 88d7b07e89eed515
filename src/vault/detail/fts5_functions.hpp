// What the vault's searches ask of the full-text extension itself: the match statistics function
// and the tokenizer. Private to vault.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/sqlite.hpp"

namespace quelt_lib::vault::detail {

// `sql` prepared, with vault_match_stat added to the connection first when it is not there yet.
// vault_match_stat(vault_fts, 0): the phrase's hits in the row; 1: the table's row count; 2: its
// token count over all columns. NULL when the query is not a single phrase.
core::Result<core::sqlite::Stmt> prepare_with_match_stat(core::sqlite::Db& db, const char* sql);

// The tokens the vault's tokenizer makes of a query's text, in order; nothing when it cannot tell.
std::optional<std::vector<std::string>> query_tokens(core::sqlite::Db& db, std::string_view text);

}  // namespace quelt_lib::vault::detail
