// The in-app pool that serves the code-index MCP servers started from our terminals: its token
// (handed to them in QUELT_MCP_POOL_TOKEN), one read-only index connection per project, counters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/sqlite.hpp"

namespace quelt_lib::index::mcp_pool {

// The longest request the pool takes: the hook server's route limit and the stdio server's line
// limit, so a line the server reads can always be forwarded.
inline constexpr size_t kPoolBodyLimit = 2097152;

struct McpPool {
  std::string token;
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<core::sqlite::Db>> connections;  // by project root
  uint64_t totalOpens = 0;
  uint64_t reuseHits = 0;
  uint64_t totalRequests = 0;
};

// A fresh random UUID v4 token, no connections, counters 0.
std::shared_ptr<McpPool> mcp_pool_new();

}  // namespace quelt_lib::index::mcp_pool
