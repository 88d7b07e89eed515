/*
 * Registers the running program as a project's MCP server by looking up its own path and passing
 * it, with the project path as an argument, to the MCP configuration writer.
 */
#include "index/mcp_entry.hpp"

#include <filesystem>
#include <string>
#include <system_error>

#include "core/json.hpp"
#include "core/text.hpp"
#include "mcp/mcp_config.hpp"

namespace quelt_lib::index {

core::Result<std::string> running_executable_path() {
  std::error_code ec;
  // On Linux this link names the program file of the process that reads it.
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return core::fail(ec.message());
  return core::text::from_utf8_lossy(exe.string());
}

core::Status write_index_mcp_entry(std::string_view projectPath, const core::Result<std::string>& executable) {
  // A bare "quelt" would start whatever the agent's PATH finds, or nothing.
  QUELT_RETURN_IF_ERROR(executable);
  core::json::ordered_json entry = core::json::ordered_json::object();
  entry["command"] = *executable;
  // The path is an argument of its own, so spaces in it need no quoting.
  entry["args"] = core::json::ordered_json::array({"--mcp-index", "--project", std::string(projectPath)});
  return mcp::mcp_upsert_server("project", std::string(projectPath), kIndexServerName,
                                core::json::to_compact(entry));
}

core::Status install_index_mcp_entry(std::string_view projectPath) {
  return write_index_mcp_entry(projectPath, running_executable_path());
}

}  // namespace quelt_lib::index
