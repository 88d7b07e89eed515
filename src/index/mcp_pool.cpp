#include "index/mcp_pool.hpp"

#include "core/ids.hpp"

namespace quelt_lib::index::mcp_pool {

std::shared_ptr<McpPool> mcp_pool_new() {
  auto pool = std::make_shared<McpPool>();
  pool->token = core::uuid_v4();
  return pool;
}

}  // namespace quelt_lib::index::mcp_pool
