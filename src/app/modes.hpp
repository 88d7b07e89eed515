// The entry point's mode selection and the command-line modes that the agent CLIs start: two
// relays to the running application and the code-index MCP server over stdio.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace quelt_lib {

// Picks the mode from the whole argument list (--hook-relay, --statusline-relay, --mcp-index,
// --mcp-image, --index-scan, in that order of precedence) or starts the desktop application.
// Returns the process's exit status.
int main_body(int argc, char** argv);

// One hook payload from stdin to /quelt-hook; prints the application's JSON answer, or the
// fallback for the payload's event, with no line break.
void run_hook_relay(const std::vector<std::string>& args);

// One status-line payload from stdin to /quelt-statusline; prints nothing.
void run_statusline_relay(const std::vector<std::string>& args);

// Serves JSON-RPC lines from stdin until end of input: through the in-app pool when the
// environment names it, else (and whenever forwarding fails) from the project's index database.
void run_index_mcp_server(const std::vector<std::string>& args);

// One request to the in-app MCP pool on a fresh connection. The answer text, nullopt when the
// pool has no answer for it (a notification), or a failure that the caller answers locally.
core::Result<std::optional<std::string>> forward_to_mcp_pool(uint16_t port, const std::string& token,
                                                             const std::string& projectRoot,
                                                             const core::json::Value& request);

}  // namespace quelt_lib
