// The `quelt-index` MCP server on standard input and output: through the in-app pool when the
// terminal's environment names it, else (and whenever forwarding fails) from the project's index.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace quelt_lib::index {

struct PoolSettings {
  uint16_t port = 0;
  std::string token;
};

// Serves JSON-RPC lines until standard input ends, fails or holds a line that is not UTF-8. Returns
// the exit status: 0 at the end of input, else 1 after one line on standard error naming why, so a
// client and its log can tell broken input from a finished session.
int run_index_mcp_stdio(const std::string& projectRoot, const std::optional<PoolSettings>& pool);

// One request to the in-app MCP pool on a fresh connection. The answer text, nullopt when the
// pool has no answer for it (a notification), or a failure that the caller answers locally.
core::Result<std::optional<std::string>> forward_to_mcp_pool(uint16_t port, const std::string& token,
                                                             const std::string& projectRoot,
                                                             const core::json::Value& request);

}  // namespace quelt_lib::index
