/*
 * Connects two IPC commands to the vault: a search first indexes new transcript text within a time
 * budget, then queries and returns the hits as JSON; the stats command just reads two counts.
 */
#include "vault/vault_commands.hpp"

#include "ipc/command_table.hpp"
#include "sessions/session_commands.hpp"
#include "state/app_state.hpp"
#include "vault/vault_index.hpp"
#include "vault/vault_search.hpp"
#include "vault/vault_state.hpp"

namespace quelt_lib::vault {

using core::json::ordered_json;

namespace {

CommandResult vault_search_body(CommandCall& call) {
  auto state = call.state<AppState>("state");
  auto vault = call.state<VaultState>("vault");
  auto projectPath = call.opt_arg<std::string>("projectPath");
  auto query = call.arg<std::string>("query");
  // Checked before the pass, so an overlong query costs no indexing.
  if (sessions::search_query_too_long(query)) return core::fail(sessions::kSearchQueryTooLong);
  auto [projects, merge] = sessions::search_scope(*state, projectPath);
  // Must precede the query for fresh lines to be found; once the budget is spent, the search uses
  // what is indexed.
  vault_index_pass(*vault->vault, projects, merge, kSearchPassBudgetMs);
  core::Result<std::vector<VaultHit>> hits = vault_search(*vault->vault, projectPath, query, kVaultSearchLimit);
  QUELT_RETURN_IF_ERROR(hits);
  return vault_hits_json(*hits);
}

CommandResult vault_stats_body(CommandCall& call) {
  auto vault = call.state<VaultState>("vault");
  auto [files, rows] = vault_stats(*vault->vault);
  // The reply is positional: files first, then rows.
  return ordered_json::array({files, rows});
}

}  // namespace

void install_vault_commands() {
  install_command_body("vault_search", &vault_search_body);
  install_command_body("vault_stats", &vault_stats_body);
}

}  // namespace quelt_lib::vault
