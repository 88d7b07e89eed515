#include "index/mcp_pool_evict.hpp"

#include <mutex>
#include <string>

namespace quelt_lib::index::mcp_pool {

void mcp_pool_evict(McpPool& pool, std::string_view project) {
  std::lock_guard<std::mutex> lock(pool.mu);
  pool.connections.erase(std::string(project));
}

}  // namespace quelt_lib::index::mcp_pool
