// The MCP page's four commands; each reads its arguments and calls mcp_config.
#include <optional>
#include <string>

#include "ipc/command_table.hpp"
#include "mcp/mcp_config.hpp"

namespace quelt_lib::mcp {

namespace {

using core::json::ordered_json;

// Answers both maps even when a file is missing or broken: read_mcp_server_maps turns that into
// {}, so an empty map does not prove that a file is there.
CommandResult mcp_list_command(CommandCall& call) {
  const std::optional<std::string> projectPath = call.opt_arg<std::string>("projectPath");
  McpServerMaps maps = read_mcp_server_maps(projectPath);
  ordered_json out = ordered_json::object();
  out["global"] = std::move(maps.global);
  out["project"] = std::move(maps.project);
  return out;
}

// The entry travels as text and is parsed in mcp_save_server, so malformed JSON comes back as that
// call's error message, not as an argument error.
CommandResult mcp_save_command(CommandCall& call) {
  const std::string scope = call.arg<std::string>("scope");
  const std::optional<std::string> projectPath = call.opt_arg<std::string>("projectPath");
  const std::string name = call.arg<std::string>("name");
  const std::string serverJson = call.arg<std::string>("serverJson");
  return from_status(mcp_save_server(scope, projectPath, name, serverJson));
}

CommandResult mcp_delete_command(CommandCall& call) {
  const std::string scope = call.arg<std::string>("scope");
  const std::optional<std::string> projectPath = call.opt_arg<std::string>("projectPath");
  const std::string name = call.arg<std::string>("name");
  // The name goes on untrimmed, while a save trims it: a server saved as " docs " is stored as
  // "docs" and is deleted under "docs".
  return from_status(mcp_remove_server(scope, projectPath, name));
}

CommandResult mcp_set_disabled_command(CommandCall& call) {
  const std::string scope = call.arg<std::string>("scope");
  const std::optional<std::string> projectPath = call.opt_arg<std::string>("projectPath");
  const std::string name = call.arg<std::string>("name");
  const bool disabled = call.arg<bool>("disabled");
  return from_status(mcp_set_server_disabled(scope, projectPath, name, disabled));
}

}  // namespace

// The command bodies have internal linkage, so other components reach them through this
// registration; a new command needs its line here.
void install_mcp_commands() {
  install_command_body("mcp_list", mcp_list_command);
  install_command_body("mcp_save", mcp_save_command);
  install_command_body("mcp_delete", mcp_delete_command);
  install_command_body("mcp_set_disabled", mcp_set_disabled_command);
}

}  // namespace quelt_lib::mcp
