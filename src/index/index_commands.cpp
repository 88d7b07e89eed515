/*
 * Answers the page's calls about the code index and passes changed paths on to the indexer. Each
 * command body takes its shared state and arguments from the call, checks the setting or the
 * project's registration where it needs to, and returns JSON or a failure message. Rebuilds and
 * watched paths only become jobs on the index queue, while status, counters, context pack and
 * search are answered within the call. The bodies can be reached only after install_index_commands
 * has run.
 */
#include "index/index_commands.hpp"

#include <memory>
#include <mutex>
#include <optional>

#include "config/config.hpp"
#include "core/fs.hpp"
#include "index/context_pack.hpp"
#include "index/index_connection.hpp"
#include "index/index_queries.hpp"
#include "index/index_state.hpp"
#include "index/mcp_entry.hpp"
#include "index/mcp_pool.hpp"
#include "index/mcp_pool_evict.hpp"
#include "ipc/command_call.hpp"
#include "ipc/command_table.hpp"
#include "state/app_state.hpp"

namespace quelt_lib::index {

namespace {

// The mutex is held just for this read, so the setting can change before the caller acts on the
// answer. A caller must not already hold `config.mu`, which is not recursive.
bool index_enabled(AppState& app) {
  std::lock_guard<std::mutex> lock(app.config.mu);
  return app.config.value.settings.indexEnabled;
}

// Registered under its path key, as the front end names its projects.
bool project_registered(AppState& app, const std::string& projectPath) {
  const std::string key = core::path_key(projectPath);
  std::lock_guard<std::mutex> lock(app.config.mu);
  for (const ProjectEntry& p : app.config.value.projects) {
    // Both sides go through path_key, so two spellings that give the same key count as one
    // project.
    if (core::path_key(p.path) == key) return true;
  }
  return false;
}

CommandResult index_status_command(CommandCall& call) {
  std::shared_ptr<IndexState> state = call.state<IndexState>("state");
  const std::string projectPath = call.arg<std::string>("projectPath");
  return index_status_json(*state->status, projectPath);
}

// Answers null once the job is queued, without waiting for the scan. The setting is checked before
// the first side effect, so with indexing off no entry is installed, nothing is evicted and no job
// is sent.
CommandResult index_rebuild_command(CommandCall& call) {
  std::shared_ptr<AppState> app = call.state<AppState>("app");
  std::shared_ptr<IndexState> state = call.state<IndexState>("state");
  std::shared_ptr<mcp_pool::McpPool> pool = call.state<mcp_pool::McpPool>("pool");
  const std::string projectPath = call.arg<std::string>("projectPath");
  if (!index_enabled(*app)) return core::fail(kIndexOff);
  (void)install_index_mcp_entry(projectPath);
  // Evicted before the job is queued, so the eviction cannot come after the scan has begun.
  mcp_pool::mcp_pool_evict(*pool, projectPath);
  index_queue_send(*state, ScanProject{projectPath, true});
  return null_answer();
}

CommandResult mcp_pool_stats_command(CommandCall& call) {
  std::shared_ptr<mcp_pool::McpPool> pool = call.state<mcp_pool::McpPool>("pool");
  return mcp_pool::mcp_pool_stats_json(mcp_pool::mcp_pool_stats(*pool));
}

CommandResult index_context_pack_command(CommandCall& call) {
  std::shared_ptr<AppState> app = call.state<AppState>("app");
  const std::string projectPath = call.arg<std::string>("projectPath");
  // A null scope is taken as no scope.
  const std::vector<std::string> scope =
      call.opt_arg<std::vector<std::string>>("scope").value_or(std::vector<std::string>{});
  const std::string goal = call.arg<std::string>("goal");
  // Checked before the index is opened, so an unregistered path gets the message and not an empty
  // pack.
  if (!project_registered(*app, projectPath)) return core::fail(kPackUnregistered);
  return context_pack_json(context_pack_for_project(projectPath, scope, goal));
}

// The index panel's search: the rows the agents' search_symbols tool gives for the same query,
// from a read-only connection of its own, so that the pool's entries and counters stay the
// terminals'. The project must be registered; an index not written yet is said so.
CommandResult index_search_symbols_command(CommandCall& call) {
  std::shared_ptr<AppState> app = call.state<AppState>("app");
  const std::string projectPath = call.arg<std::string>("projectPath");
  const std::string query = call.arg<std::string>("query");
  const std::optional<std::string> kind = call.opt_arg<std::string>("kind");
  // The default replaces only an absent limit: none gives 50, while an explicit 0 is passed on as
  // 0.
  const uint32_t limit = call.opt_arg<uint32_t>("limit").value_or(kSearchSymbolsDefaultLimit);
  if (!index_enabled(*app)) return core::fail(kIndexOff);
  if (!project_registered(*app, projectPath)) return core::fail(kSearchUnregistered);
  core::Result<IndexConnection> index = IndexConnection::open_project(projectPath);
  if (!index) return core::fail(kNoIndexYet);
  // The connection is new for this call, so a query the name index can serve first builds that
  // index from all definitions, and both are dropped on return.
  core::Result<std::vector<SymbolHit>> hits = index->search_symbols(query, kind, limit);
  QUELT_RETURN_IF_ERROR(hits);
  return symbol_hits_json(*hits);
}

// At namespace scope the entry lives as long as the program, so it outlasts its installation.
constexpr CommandEntry kSearchSymbolsCall{kSearchSymbolsCallName, 8, CommandKind::Async,
                                          &index_search_symbols_command};

}  // namespace

void queue_watched_paths(AppState& app, IndexState& index, const std::string& project,
                         const std::vector<std::string>& paths) {
  if (!index_enabled(app)) return;
  index_queue_send(index, UpdatePaths{project, paths});
}

void install_index_commands() {
  install_command_body("index_status", index_status_command);
  install_command_body("index_rebuild", index_rebuild_command);
  install_command_body("mcp_pool_stats", mcp_pool_stats_command);
  install_command_body("index_context_pack", index_context_pack_command);
  install_page_call(kSearchSymbolsCall);
}

}  // namespace quelt_lib::index
