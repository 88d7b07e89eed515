// Each command copies agyPath under the configuration lock, then runs the CLI once without it,
// with explicit arguments (no shell) and the runner's own time limit.
#include <mutex>
#include <string>
#include <vector>

#include "ipc/command_table.hpp"
#include "plugins/plugins.hpp"
#include "agy/cli.hpp"
#include "state/app_state.hpp"

namespace quelt_lib::plugins {

namespace {

using core::json::ordered_json;

// Returns a copy made while the guard is held, so a settings change during a long CLI run neither
// waits for that run nor alters its path.
std::string agy_path(CommandCall& call) {
  auto state = call.state<AppState>("state");
  std::lock_guard lock(state->config.mu);
  return state->config.value.settings.agyPath;
}

// Shared last step of the commands that change something. It checks nothing itself, so
// user-supplied values in `args` must have passed their check first. Success gives the page the
// CLI's output as one JSON string.
CommandResult run_plugin(CommandCall& call, const std::vector<std::string>& args) {
  const std::string agyPath = agy_path(call);
  core::Result<std::string> out = runtime::run_agy_cli(agyPath, args);
  QUELT_RETURN_IF_ERROR(out);
  return ordered_json(*out);
}

CommandResult plugins_list_command(CommandCall& call) {
  const std::string agyPath = agy_path(call);
  // Should the CLI print something other than a list, the command still succeeds and the page gets
  // the text in rawOutput.
  core::Result<std::string> out = runtime::run_agy_cli(agyPath, {"plugin", "list", "--json"});
  QUELT_RETURN_IF_ERROR(out);
  return to_json(parse_plugin_list(*out));
}

CommandResult plugins_install_command(CommandCall& call) {
  // The check comes before the run, so a refused value starts no process and its error text goes
  // back to the page.
  core::Result<std::string> spec = check_plugin_arg(call.arg<std::string>("spec"), kSpecLabel);
  QUELT_RETURN_IF_ERROR(spec);
  return run_plugin(call, {"plugin", "install", *spec});
}

CommandResult plugins_uninstall_command(CommandCall& call) {
  core::Result<std::string> name = check_plugin_arg(call.arg<std::string>("name"), kNameLabel);
  QUELT_RETURN_IF_ERROR(name);
  return run_plugin(call, {"plugin", "uninstall", *name});
}

CommandResult plugins_set_enabled_command(CommandCall& call) {
  const std::string rawName = call.arg<std::string>("name");
  const bool enabled = call.arg<bool>("enabled");
  core::Result<std::string> name = check_plugin_arg(rawName, kNameLabel);
  QUELT_RETURN_IF_ERROR(name);
  // The flag picks the sub-command: name " a " with enabled false runs `plugin disable a`, using
  // the trimmed name.
  return run_plugin(call, {"plugin", enabled ? "enable" : "disable", *name});
}

CommandResult plugins_import_command(CommandCall& call) {
  // Here the function builds the whole argument list, so "claude" becomes `plugin import claude`
  // and an unsupported source ends in an error.
  core::Result<std::vector<std::string>> args = plugin_import_args(call.arg<std::string>("source"));
  QUELT_RETURN_IF_ERROR(args);
  return run_plugin(call, *args);
}

}  // namespace

// These strings are the names the commands are called by; changing one breaks its callers, while
// the C++ function names are free to change.
void install_plugins_commands() {
  install_command_body("plugins_list", plugins_list_command);
  install_command_body("plugins_install", plugins_install_command);
  install_command_body("plugins_uninstall", plugins_uninstall_command);
  install_command_body("plugins_set_enabled", plugins_set_enabled_command);
  install_command_body("plugins_import", plugins_import_command);
}

}  // namespace quelt_lib::plugins
