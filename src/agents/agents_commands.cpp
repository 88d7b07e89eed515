/*
 * Connects the front end's commands for expert presets and sub-agents to the functions that do the
 * work. Each handler reads its named arguments from the call, runs one function and turns the
 * result into JSON or a bare status; rules about the data are left to those functions. None of the
 * handlers keeps state between calls. The commands exist only once the install function has
 * registered them.
 */
#include "agents/agents_commands.hpp"

#include <optional>
#include <string>
#include <vector>

#include "agents/experts.hpp"
#include "agents/subagents.hpp"
#include "ipc/command_table.hpp"

namespace quelt_lib::agents {

namespace {

using core::json::ordered_json;

CommandResult experts_list_command(CommandCall& call) {
  const std::string projectPath = call.arg<std::string>("projectPath");
  auto presets = experts_list_for_project(projectPath);
  // A failure is passed on here, before the result is dereferenced below.
  QUELT_RETURN_IF_ERROR(presets);
  return core::json::array_of(*presets, [](const ExpertPreset& p) { return to_json(p); });
}

CommandResult experts_validate_command(CommandCall& call) {
  const std::string projectPath = call.arg<std::string>("projectPath");
  // The custom reader is strict: a preset with an unknown, repeated or missing field is refused
  // before any check of its contents.
  const ExpertPreset preset = call.arg_with("preset", &read_expert_preset);
  auto resolved = expert_validate_and_build(projectPath, preset);
  QUELT_RETURN_IF_ERROR(resolved);
  // Answers with the resolved preset, whose workingDir is now an absolute path, so it can differ
  // from what was sent. Nothing is stored.
  return to_json(*resolved);
}

CommandResult experts_save_command(CommandCall& call) {
  const std::string projectPath = call.arg<std::string>("projectPath");
  const ExpertPreset preset = call.arg_with("preset", &read_expert_preset);
  // Only success or failure is returned, yet each save gives the preset a new revision. The front
  // end has to list again before it can edit or delete the saved preset.
  return from_status(experts_save(projectPath, preset));
}

CommandResult experts_delete_command(CommandCall& call) {
  const std::string projectPath = call.arg<std::string>("projectPath");
  const std::string expertId = call.arg<std::string>("expertId");
  // The revision must be the one last listed; an older one is refused as stale.
  const std::string revision = call.arg<std::string>("revision");
  return from_status(experts_delete(projectPath, expertId, revision));
}

CommandResult agents_list_command(CommandCall& call) {
  // The project is optional here, while the expert commands require one.
  const std::optional<std::string> projectPath = call.opt_arg<std::string>("projectPath");
  return core::json::array_of(agents_list(projectPath), [](const AgentInfo& a) { return to_json(a); });
}

CommandResult agents_builtin_list_command(CommandCall&) {
  return core::json::array_of(builtin_agents(), [](const BuiltinAgent& b) {
    ordered_json out = ordered_json::object();
    out["name"] = b.name;
    out["description"] = b.description;
    out["defaultModel"] = b.defaultModel;
    return out;
  });
}

CommandResult agents_set_model_command(CommandCall& call) {
  const std::string path = call.arg<std::string>("path");
  const std::string model = call.arg<std::string>("model");
  return from_status(agents_set_model(path, model));
}

CommandResult agents_save_command(CommandCall& call) {
  // scope, name and the other plain arguments are required. existingPath and projectPath may be
  // absent, and that absence is passed on in the draft instead of being replaced by an empty
  // string.
  AgentDraft draft;
  draft.scope = call.arg<std::string>("scope");
  draft.projectPath = call.opt_arg<std::string>("projectPath");
  draft.existingPath = call.opt_arg<std::string>("existingPath");
  draft.name = call.arg<std::string>("name");
  draft.description = call.arg<std::string>("description");
  draft.model = call.arg<std::string>("model");
  draft.mainAgent = call.arg<bool>("mainAgent");
  draft.subagent = call.arg<bool>("subagent");
  draft.tools = call.arg<std::vector<std::string>>("tools");
  draft.prompt = call.arg<std::string>("prompt");
  auto path = agents_save(draft);
  QUELT_RETURN_IF_ERROR(path);
  // Answers with the path that agents_save returned, so the caller learns where the agent is.
  return ordered_json(*path);
}

CommandResult agents_delete_command(CommandCall& call) {
  const std::string path = call.arg<std::string>("path");
  return from_status(agents_delete(path));
}

}  // namespace

// The names are the contract with the front end, so renaming one here breaks its callers.
void install_agents_commands() {
  install_command_body("experts_list", experts_list_command);
  install_command_body("experts_validate", experts_validate_command);
  install_command_body("experts_save", experts_save_command);
  install_command_body("experts_delete", experts_delete_command);
  install_command_body("agents_list", agents_list_command);
  install_command_body("agents_builtin_list", agents_builtin_list_command);
  install_command_body("agents_set_model", agents_set_model_command);
  install_command_body("agents_save", agents_save_command);
  install_command_body("agents_delete", agents_delete_command);
}

}  // namespace quelt_lib::agents
