/*
 * Connects the prototype commands to the functions that carry them out. A handler reads its named
 * arguments from the call, passes them on, and turns the result into an answer or hands back the
 * error. install_sketch_commands ties the handlers to their command names. The handlers keep
 * nothing between calls; those that need shared data take AppState from the call.
 */
#include "sketch/commands.hpp"

#include <optional>
#include <string>

#include "ipc/command_call.hpp"
#include "ipc/command_table.hpp"
#include "sketch/mount.hpp"
#include "sketch/preview_server.hpp"
#include "sketch/publish.hpp"
#include "sketch/test_servers.hpp"

namespace quelt_lib::sketch {

namespace {

CommandResult preview_answer(const core::Result<PrototypePreview>& preview) {
  // Must come before `*preview`, which needs a value. Mounting and template creation share this
  // function, so both answer in one form.
  QUELT_RETURN_IF_ERROR(preview);
  return prototype_preview_json(*preview);
}

CommandResult servers_list_command(CommandCall& call) {
  const auto state = call.state<AppState>("state");
  return prototype_servers_list(*state);
}

CommandResult servers_save_command(CommandCall& call) {
  const auto state = call.state<AppState>("state");
  auto servers = call.arg_with("servers", deserialize_prototype_servers);
  return prototype_servers_save(*state, std::move(servers));
}

CommandResult mount_command(CommandCall& call) {
  return preview_answer(prototype_mount_dir(call.arg<std::string>("dirPath")));
}

CommandResult init_template_command(CommandCall& call) {
  const std::string kind = call.arg<std::string>("kind");
  const std::string destDir = call.arg<std::string>("destDir");
  const std::optional<std::string> projectPath = call.opt_arg<std::string>("projectPath");
  return preview_answer(prototype_init_template(kind, destDir, projectPath));
}

CommandResult preview_check_command(CommandCall& call) {
  const std::string dir = call.arg<std::string>("dir");
  const uint16_t port = call.arg<uint16_t>("port");
  // A check has no value to return, just success or an error.
  return from_status(prototype_preview_check(dir, port));
}

CommandResult preview_close_command(CommandCall& call) {
  // Nothing about the close is reported: after it the answer is null.
  prototype_preview_close(call.arg<uint16_t>("port"));
  return null_answer();
}

CommandResult plan_command(CommandCall& call) {
  const auto state = call.state<AppState>("state");
  const PrototypePlanReq req = call.arg_with("req", read_plan_req);
  core::Result<PublishPlan> plan = prototype_plan(*state, req);
  // Returns early on an error, so plan_json is given a finished plan.
  QUELT_RETURN_IF_ERROR(plan);
  return plan_json(*plan);
}

CommandResult deploy_command(CommandCall& call) {
  const auto state = call.state<AppState>("state");
  const PrototypeDeployReq req = call.arg_with("req", read_deploy_req);
  core::Result<PrototypeDeployResult> result = prototype_deploy(*state, req);
  QUELT_RETURN_IF_ERROR(result);
  return deploy_result_json(*result);
}

CommandResult revoke_command(CommandCall& call) {
  const auto state = call.state<AppState>("state");
  const std::string serverId = call.arg<std::string>("serverId");
  const std::string slug = call.arg<std::string>("slug");
  const std::string receipt = call.arg<std::string>("receipt");
  core::Result<std::string> removed = prototype_revoke(*state, serverId, slug, receipt);
  QUELT_RETURN_IF_ERROR(removed);
  // Wrapped explicitly so that the plain string becomes a JSON string answer.
  return core::json::ordered_json(*removed);
}

}  // namespace

// The strings are the names under which the handlers are reached, so a C++ function can be renamed
// freely, but a changed string no longer leads callers of the old name to its handler.
void install_sketch_commands() {
  install_command_body("prototype_servers_list", servers_list_command);
  install_command_body("prototype_servers_save", servers_save_command);
  install_command_body("prototype_mount_dir", mount_command);
  install_command_body("prototype_init_template", init_template_command);
  install_command_body("prototype_preview_check", preview_check_command);
  install_command_body("prototype_preview_close", preview_close_command);
  install_command_body("prototype_plan", plan_command);
  install_command_body("prototype_deploy", deploy_command);
  install_command_body("prototype_revoke", revoke_command);
}

}  // namespace quelt_lib::sketch
