/*
 * Connects the page's skill commands to the functions that do the work on disk. Each body reads
 * its arguments by name, hands them on in a single call and turns the result into JSON or an
 * error. No body checks the name, scope or project itself; that is left to the function it calls.
 * The bodies are registered only when install_skills_commands runs.
 */
#include "skills/skills_commands.hpp"

#include <optional>
#include <string>

#include "ipc/command_table.hpp"
#include "skills/skill_import.hpp"
#include "skills/skills.hpp"

namespace quelt_lib::skills {

namespace {

using core::json::ordered_json;

// Has no error path of its own: folders that cannot be read are left out, so with no skills the
// answer is an empty array.
CommandResult skills_list_command(CommandCall& call) {
  const std::optional<std::string> projectPath = call.opt_arg<std::string>("projectPath");
  return core::json::array_of(list_skills(projectPath), [](const SkillInfo& s) { return to_json(s); });
}

CommandResult skills_save_command(CommandCall& call) {
  const std::string scope = call.arg<std::string>("scope");
  const std::optional<std::string> projectPath = call.opt_arg<std::string>("projectPath");
  const std::string name = call.arg<std::string>("name");
  const std::string description = call.arg<std::string>("description");
  const std::string body = call.arg<std::string>("body");
  core::Result<std::string> path = skill_write(scope, projectPath, name, description, body);
  QUELT_RETURN_IF_ERROR(path);
  // The page gets the path of the written SKILL.md as a JSON string.
  return ordered_json(*path);
}

CommandResult skills_set_enabled_command(CommandCall& call) {
  const std::string scope = call.arg<std::string>("scope");
  const std::optional<std::string> projectPath = call.opt_arg<std::string>("projectPath");
  const std::string name = call.arg<std::string>("name");
  const bool enabled = call.arg<bool>("enabled");
  // Also succeeds when the skill is absent or already in the wanted state, as skill_set_enabled
  // does.
  return from_status(skill_set_enabled(scope, projectPath, name, enabled));
}

CommandResult skills_delete_command(CommandCall& call) {
  const std::string scope = call.arg<std::string>("scope");
  const std::optional<std::string> projectPath = call.opt_arg<std::string>("projectPath");
  const std::string name = call.arg<std::string>("name");
  return from_status(skill_remove(scope, projectPath, name));
}

CommandResult skills_import_dir_command(CommandCall& call) {
  const std::string scope = call.arg<std::string>("scope");
  const std::optional<std::string> projectPath = call.opt_arg<std::string>("projectPath");
  const std::string srcDir = call.arg<std::string>("srcDir");
  // Leaving `overwrite` out means false, so an installed skill of that name brings the EXISTS:
  // signal instead of being replaced.
  const bool overwrite = call.opt_arg<bool>("overwrite").value_or(false);
  core::Result<SkillInfo> imported = skill_import_dir(scope, projectPath, srcDir, overwrite);
  QUELT_RETURN_IF_ERROR(imported);
  return to_json(*imported);
}

}  // namespace

void install_skills_commands() {
  install_command_body("skills_list", skills_list_command);
  install_command_body("skills_save", skills_save_command);
  install_command_body("skills_set_enabled", skills_set_enabled_command);
  install_command_body("skills_delete", skills_delete_command);
  install_command_body("skills_import_dir", skills_import_dir_command);
}

}  // namespace quelt_lib::skills
