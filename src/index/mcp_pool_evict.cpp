#include "index/mcp_pool_evict.hpp"

#include <memory>
#include <mutex>
#include <string>

namespace quelt_lib::index::mcp_pool {

void mcp_pool_evict(McpPool& pool, std::string_view projectRoot) {
  const std::string key = normalize_project_root(projectRoot);
  std::shared_ptr<PoolEntry> gone;  // its connection closes after the table lock is released
  std::lock_guard<std::mutex> lock(pool.mu);
  auto it = pool.entries.find(key);
  if (it == pool.entries.end()) return;
  gone = std::move(it->second);
  pool.entries.erase(it);
}

}  // namespace quelt_lib::index::mcp_pool
