// Dropping a project's pooled index connection, so that a removed, rebuilt or deleted index is not
// served from a stale handle.
#pragma once

#include <string_view>

#include "index/mcp_pool.hpp"

namespace quelt_lib::index::mcp_pool {

// Removes the entry of normalize_project_root(projectRoot) under the table's mutex; nothing when
// none. A request that holds the entry finishes with it; the next one opens the database afresh.
void mcp_pool_evict(McpPool& pool, std::string_view projectRoot);

}  // namespace quelt_lib::index::mcp_pool
