// The project's `quelt-index` MCP server entry, through which the agents of a project start this
// executable as the code-index server.
#pragma once

#include <string_view>

#include "core/result.hpp"

namespace quelt_lib::index {

inline constexpr const char* kIndexServerName = "quelt-index";

// Writes "quelt-index" = {"command": <this executable>, "args": ["--mcp-index", "--project",
// <projectPath>]} into <project>/.agents/mcp_config.json; the MCP writer's message on failure.
core::Status install_index_mcp_entry(std::string_view projectPath);

}  // namespace quelt_lib::index
