// The application library's side of the entry: the modes that need more than the relays do (the
// desktop application, the MCP servers over stdio, the index scan), behind the one entry that
// libquelt-app.so exports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace quelt_lib {

// Picks the mode from the whole argument list as relay::pick_mode does and runs it, the relays
// included (the front-end harness answers every mode through here). Returns the process's exit
// status. quelt_app_main, the library's entry, calls it.
int main_body(int argc, char** argv);

// Serves JSON-RPC lines from stdin until end of input: through the in-app pool when the
// environment names it, else (and whenever forwarding fails) from the project's index database.
// Returns the exit status (index::run_index_mcp_stdio's).
int run_index_mcp_server(const std::vector<std::string>& args);

}  // namespace quelt_lib
