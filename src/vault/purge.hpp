// Forgetting a removed project's transcripts in the vault.
#pragma once

#include <string_view>

#include "core/sqlite.hpp"

namespace quelt_lib::vault {

// Deletes the project's rows from vault_fts, vault_sessions and vault_files, in this order, each
// statement on its own; errors are ignored (the next index pass no longer lists the project).
// The caller holds the vault's mutex.
void delete_project_transcripts(core::sqlite::Db& db, std::string_view projectPath);

}  // namespace quelt_lib::vault
