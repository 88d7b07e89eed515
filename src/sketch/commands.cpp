#include "sketch/commands.hpp"

#include <optional>
#include <string>

#include "ipc/command_call.hpp"
#include "ipc/command_table.hpp"
#include "sketch/generate.hpp"
#include "sketch/inspect.hpp"
#include "sketch/mount.hpp"
#include "sketch/preview_server.hpp"
#include "sketch/publish.hpp"
#include "sketch/shoot.hpp"
#include "sketch/test_servers.hpp"
#include "sketch/toolchain.hpp"

namespace quelt_lib::sketch {

namespace {

CommandResult preview_answer(const core::Result<PrototypePreview>& preview) {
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
  return from_status(prototype_preview_check(dir, port));
}

CommandResult preview_close_command(CommandCall& call) {
  prototype_preview_close(call.arg<uint16_t>("port"));
  return null_answer();
}

CommandResult plan_command(CommandCall& call) {
  const auto state = call.state<AppState>("state");
  const PrototypePlanReq req = call.arg_with("req", read_plan_req);
  core::Result<PublishPlan> plan = prototype_plan(*state, req);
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
  return core::json::ordered_json(*removed);
}

// The Python runs have no time limit: each command waits on a thread of its own, so that a hung
// script never holds one of the runtime's workers.
constexpr const char kSketchThread[] = "quelt-sketch-run";

template <class Work, class Write>
CommandResult on_sketch_thread(CommandCall& call, Work work, Write write) {
  return call.answer_on_thread(kSketchThread, [work = std::move(work), write]() -> CommandResult {
    auto result = work();
    QUELT_RETURN_IF_ERROR(result);
    return write(*result);
  });
}

CommandResult env_command(CommandCall& call) {
  const std::optional<std::string> projectPath = call.opt_arg<std::string>("projectPath");
  return call.answer_on_thread(kSketchThread, [projectPath]() -> CommandResult {
    return sketch_env_json(sketch_env(projectPath));
  });
}

CommandResult inspect_command(CommandCall& call) {
  const std::string srcPath = call.arg<std::string>("srcPath");
  const std::optional<std::string> projectPath = call.opt_arg<std::string>("projectPath");
  return on_sketch_thread(
      call, [srcPath, projectPath] { return inspect_sketch_file(srcPath, projectPath); }, sketch_inspect_json);
}

CommandResult generate_command(CommandCall& call) {
  const SketchGenerateReq req = call.arg_with("req", read_generate_req);
  return on_sketch_thread(call, [req] { return run_sketch_conversion(req); }, sketch_generate_json);
}

CommandResult shoot_command(CommandCall& call) {
  const SketchShootReq req = call.arg_with("req", read_shoot_req);
  return on_sketch_thread(call, [req] { return run_sketch_shoot(req); }, sketch_shoot_json);
}

}  // namespace

void install_sketch_commands() {
  install_command_body("sketch_env", env_command);
  install_command_body("sketch_inspect", inspect_command);
  install_command_body("sketch_generate_html", generate_command);
  install_command_body("sketch_shoot", shoot_command);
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
