/*
 * Connects the front end's artifact commands to the functions that do the work. Each body that
 * needs state or arguments takes them from the CommandCall, calls one function, and turns its
 * result into JSON or passes its error on. install_artifact_commands registers the bodies under
 * their names and has to run before the commands can be answered by them.
 */
#include "artifacts/commands.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "artifacts/centre.hpp"
#include "artifacts/scan.hpp"
#include "artifacts/store.hpp"
#include "ipc/command_table.hpp"
#include "platform/platform.hpp"
#include "state/app_state.hpp"
#include "state/shell_app.hpp"

namespace quelt_lib::artifacts {

namespace {

using core::json::ordered_json;

// Shared by the favourite, open and action commands, so that all three read the target by the same
// rules.
Target target_arg(CommandCall& call) { return call.arg_with("target", read_target); }

// The order of the items is the one artifacts_list has sorted them into.
CommandResult artifacts_list_command(CommandCall& call) {
  std::shared_ptr<AppState> state = call.state<AppState>("state");
  const std::string sessionId = call.arg<std::string>("sessionId");
  core::Result<std::vector<ArtifactItem>> items = artifacts_list(*state, sessionId);
  QUELT_RETURN_IF_ERROR(items);
  return core::json::array_of(*items, [](const ArtifactItem& item) { return to_json(item); });
}

CommandResult artifacts_read_command(CommandCall& call) {
  std::shared_ptr<AppState> state = call.state<AppState>("state");
  const std::string path = call.arg<std::string>("path");
  const std::string sessionId = call.arg<std::string>("sessionId");
  core::Result<fsx::FilePreview> preview = artifacts_read(*state, path, sessionId);
  QUELT_RETURN_IF_ERROR(preview);
  return fsx::to_json(*preview);
}

// The boolean from artifact_refresh is passed to the page as it is, so false is an answer and not
// an error.
CommandResult artifact_refresh_command(CommandCall& call) {
  std::shared_ptr<AppState> state = call.state<AppState>("state");
  const bool scratch = call.arg<bool>("scratch");
  core::Result<bool> done = artifact_refresh(*state, scratch);
  QUELT_RETURN_IF_ERROR(done);
  return ordered_json(*done);
}

// Needs neither state nor arguments, and answers null whether or not a refresh was running.
CommandResult artifact_cancel_command(CommandCall&) {
  artifact_cancel();
  return null_answer();
}

// An empty project, kind or query is sent as "" and switches that filter off.
CommandResult artifact_search_command(CommandCall& call) {
  std::shared_ptr<AppState> state = call.state<AppState>("state");
  SearchFilter filter;
  filter.query = call.arg<std::string>("query");
  filter.project = call.arg<std::string>("project");
  filter.kind = call.arg<std::string>("kind");
  filter.scratch = call.arg<bool>("scratch");
  filter.favorites = call.arg<bool>("favorites");
  core::Result<std::vector<ArtifactSearchRow>> rows = artifact_search(*state, filter);
  QUELT_RETURN_IF_ERROR(rows);
  return core::json::array_of(*rows, [](const ArtifactSearchRow& row) { return to_json(row); });
}

CommandResult artifact_favorite_command(CommandCall& call) {
  std::shared_ptr<AppState> state = call.state<AppState>("state");
  const int64_t id = call.arg<int64_t>("id");
  const Target target = target_arg(call);
  const bool favorite = call.arg<bool>("favorite");
  return from_status(artifact_favorite(*state, id, target, favorite));
}

CommandResult artifact_open_command(CommandCall& call) {
  std::shared_ptr<AppState> state = call.state<AppState>("state");
  const int64_t id = call.arg<int64_t>("id");
  const Target target = target_arg(call);
  core::Result<ArtifactOpenResult> opened = artifact_open(*state, id, target);
  QUELT_RETURN_IF_ERROR(opened);
  return to_json(*opened);
}

// The shell is looked up at the moment of the write, not when the commands are installed. While
// there is none, the copy fails with kShellNotReady. artifact_action receives this function as its
// way to the clipboard.
core::Status write_to_clipboard(const std::string& text) {
  platform::App* app = shell_app();
  if (app == nullptr) return core::fail(kShellNotReady);
  return app->clipboard().write_text(text);
}

CommandResult artifact_action_command(CommandCall& call) {
  std::shared_ptr<AppState> state = call.state<AppState>("state");
  const int64_t id = call.arg<int64_t>("id");
  const Target target = target_arg(call);
  const ArtifactAction action = call.arg_with("action", read_artifact_action);
  // Optional because a jump has no use for it. The other actions fail in artifact_action when it
  // is absent.
  const std::optional<std::string> path = call.opt_arg<std::string>("path");
  core::Result<std::optional<std::string>> done = artifact_action(*state, id, target, action, path, write_to_clipboard);
  QUELT_RETURN_IF_ERROR(done);
  // Two layers are opened here: the Result, then the optional inside it. Only a reference carries
  // a path; reveal, copy and jump answer null.
  return *done ? ordered_json(**done) : null_answer();
}

}  // namespace

// These names are what the front end calls, so renaming one here means renaming it there too.
void install_artifact_commands() {
  install_command_body("artifacts_list", artifacts_list_command);
  install_command_body("artifacts_read", artifacts_read_command);
  install_command_body("artifact_refresh", artifact_refresh_command);
  install_command_body("artifact_cancel", artifact_cancel_command);
  install_command_body("artifact_search", artifact_search_command);
  install_command_body("artifact_favorite", artifact_favorite_command);
  install_command_body("artifact_open", artifact_open_command);
  install_command_body("artifact_action", artifact_action_command);
}

}  // namespace quelt_lib::artifacts
