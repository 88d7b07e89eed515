// The project's `quelt-index` MCP server entry, through which the agents of a project start this
// executable as the code-index server.
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quelt_lib::index {

inline constexpr const char* kIndexServerName = "quelt-index";

// Writes "quelt-index" = {"command": <this executable>, "args": ["--mcp-index", "--project",
// <projectPath>]} into <project>/.agents/mcp_config.json; the MCP writer's message on failure.
core::Status install_index_mcp_entry(std::string_view projectPath);

// The running program's path as the system reports it (invalid UTF-8 replaced), or the system's
// error text.
core::Result<std::string> running_executable_path();
// install_index_mcp_entry with the executable lookup's outcome given: its failure is the answer.
core::Status write_index_mcp_entry(std::string_view projectPath, const core::Result<std::string>& executable);

}  // namespace quelt_lib::index
