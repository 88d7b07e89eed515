/*
 * Adapts four link commands to the functions that do the work. Each body reads its arguments from
 * the CommandCall by name, calls into links or handoff, and turns the outcome into a
 * CommandResult. The two commands that depend on the configuration also fetch the shared AppState.
 * The bodies are private to this file and become reachable only through the names that
 * install_link_commands registers.
 */
#include "local_links/commands.hpp"

#include <memory>
#include <optional>
#include <string>

#include "fsx/trash.hpp"
#include "ipc/command_table.hpp"
#include "local_links/handoff.hpp"
#include "local_links/links.hpp"
#include "platform/platform.hpp"
#include "state/app_state.hpp"
#include "state/shell_app.hpp"

namespace quelt_lib::local_links {

namespace {

using core::json::ordered_json;

// Null while there is no shell app. The callees fail with kShellNotReady only where they need a
// dialog, so a link that needs no confirmation, or the removal of a folder, still works.
platform::Dialogs* shell_dialogs() {
  platform::App* app = shell_app();
  return app == nullptr ? nullptr : &app->dialogs();
}

CommandResult open_terminal_link_command(CommandCall& call) {
  std::shared_ptr<AppState> state = call.state<AppState>("state");
  LinkRequest request;
  request.projectPath = call.arg<std::string>("projectPath");
  request.root = call.arg<std::string>("root");
  request.sessionId = call.arg<std::string>("sessionId");
  request.target = call.arg<std::string>("target");
  LinkActions actions{shell_dialogs(), fsx::reveal_in_finder, open_folder};
  core::Result<std::optional<TerminalLinkPreview>> opened = open_terminal_link(*state, request, actions);
  QUELT_RETURN_IF_ERROR(opened);
  // An empty optional is success without a preview: the target was revealed or opened elsewhere,
  // or the user declined.
  return *opened ? to_json(**opened) : null_answer();
}

CommandResult trusted_link_directory_command(CommandCall& call) {
  std::shared_ptr<AppState> state = call.state<AppState>("state");
  const std::optional<std::string> remove = call.opt_arg<std::string>("remove");
  return trusted_link_directory(*state, remove, shell_dialogs());
}

CommandResult open_link_editor_command(CommandCall& call) {
  const std::string path = call.arg<std::string>("path");
  const std::string editor = call.arg<std::string>("editor");
  const std::optional<uint32_t> line = call.opt_arg<uint32_t>("line");
  return from_status(open_in_editor(path, editor, line));
}

CommandResult open_external_command(CommandCall& call) {
  const std::string url = call.arg<std::string>("url");
  return from_status(open_external(url));
}

}  // namespace

void install_link_commands() {
  install_command_body("open_terminal_link", open_terminal_link_command);
  install_command_body("trusted_link_directory", trusted_link_directory_command);
  install_command_body("open_link_editor", open_link_editor_command);
  install_command_body("open_external", open_external_command);
}

}  // namespace quelt_lib::local_links
