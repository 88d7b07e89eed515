// Dropping a project's pooled index connection, so that a removed or rebuilt index is not served
// from a stale handle.
#pragma once

#include <string_view>

#include "index/mcp_pool.hpp"

namespace quelt_lib::index::mcp_pool {

// Removes the connection kept for the project root under the pool's mutex; nothing when none.
void mcp_pool_evict(McpPool& pool, std::string_view project);

}  // namespace quelt_lib::index::mcp_pool
