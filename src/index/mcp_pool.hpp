// The in-app pool that serves the code-index MCP servers started from our terminals: its token
// (handed to them in QUELT_MCP_POOL_TOKEN), one read-only index connection per registered
// project, and counters.
//
// Lock order: the configuration lock of AppState, the token table's, the entry table's and one
// entry's mutex are taken one after another, never two at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/http_server.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "index/index_connection.hpp"

namespace quelt_lib {
struct AppState;
}

namespace quelt_lib::index::mcp_pool {

// The longest request the pool takes: the hook server's route limit and the stdio server's line
// limit, so a line the server reads can always be forwarded.
inline constexpr size_t kPoolBodyLimit = 2097152;

// One project's pooled connection. Requests for the project take turns on `mu` for the whole
// dispatch, so the connection serves one thread at a time.
struct PoolEntry {
  std::mutex mu;
  std::filesystem::path dbPath;  // from the root as the request that made the entry wrote it
  std::optional<IndexConnection> connection;  // none while the database cannot be opened
};

struct McpPool {
  // Tokens are issued per project, so that one project's terminal cannot read another's index.
  std::mutex tokensMu;
  std::unordered_map<std::string, std::string> tokenProjects;  // token → normalize_project_root
  std::unordered_map<std::string, std::string> projectTokens;  // normalize_project_root → token
  std::mutex mu;  // the entry table
  std::unordered_map<std::string, std::shared_ptr<PoolEntry>> entries;  // by normalize_project_root
  std::atomic<uint64_t> totalOpens{0};
  std::atomic<uint64_t> reuseHits{0};
  std::atomic<uint64_t> totalRequests{0};
};

// No tokens, no entries, counters 0.
std::shared_ptr<McpPool> mcp_pool_new();

// The token handed to a terminal whose project (its working folder) is `projectRoot`: a random
// UUID v4 made at the project's first ask, the same one after. It is answered for that folder and
// the projects that hold it, and refused for any other.
std::string mcp_pool_token_for(McpPool& pool, std::string_view projectRoot);

// The body of a pool request: an object with the members "rpc" and "projectRoot" (each once,
// others ignored) or the array [rpc, projectRoot].
struct PoolEnvelope {
  core::json::Value rpc;
  std::string projectRoot;
};
core::Result<PoolEnvelope> read_pool_envelope(std::string_view body);

// The canonical path of `root` (links followed) when it resolves, else its path key.
std::string normalize_project_root(std::string_view root);

// Answers one request of the `/quelt-mcp-pool` route: token, body, envelope, registration and the
// token's project checks in this order, then the message dispatched on the project's pooled connection.
void handle_mcp_pool_request(McpPool& pool, AppState& app, core::http::Exchange& request,
                             const std::string& tokenHeader);

struct McpPoolStats {
  uint64_t activeProjects = 0;
  uint64_t totalOpens = 0;
  uint64_t reuseHits = 0;
  uint64_t totalRequests = 0;
};
McpPoolStats mcp_pool_stats(McpPool& pool);
core::json::ordered_json mcp_pool_stats_json(const McpPoolStats& stats);

}  // namespace quelt_lib::index::mcp_pool
