/*
 * Translates panel commands into calls on the delivery functions, and their results into command
 * answers. Each body reads its arguments by name from the call; start, cancel and resume also
 * fetch the application's parts anew through registered_start, while the listing needs none. Start
 * and resume share task_answer, so a new and a resumed task have the same JSON shape.
 * install_task_commands binds the bodies to their command names.
 */
#include "engineering/delivery/task_commands.hpp"

#include <optional>
#include <string>
#include <vector>

#include "engineering/delivery/admission.hpp"
#include "engineering/delivery/records.hpp"
#include "engineering/delivery/run_start.hpp"
#include "ipc/command_call.hpp"
#include "ipc/command_table.hpp"
#include "state/state_registry.hpp"

namespace quelt_lib::engineering::delivery {

namespace {

// What the application holds for a start; a part that is missing answers the start's own error.
DeliveryStart registered_start() { return delivery_start_of(app_registry()); }

CommandResult task_answer(const core::Result<Task>& task) {
  QUELT_RETURN_IF_ERROR(task);
  return delivery_task_json(*task);
}

CommandResult start_command(CommandCall& call) {
  const std::string projectPath = call.arg<std::string>("projectPath");
  const std::string sourcePath = call.arg<std::string>("sourcePath");
  Request request = call.arg_with("request", read_delivery_request);
  const std::optional<std::string> expectedBase = call.opt_arg<std::string>("expectedBase");
  const std::optional<std::string> proposalId = call.opt_arg<std::string>("proposalId");
  const std::optional<std::vector<std::string>> ackFlags = call.opt_arg<std::vector<std::string>>("ackFlags");
  return task_answer(confirm_delivery_proposal(registered_start(), projectPath, sourcePath, std::move(request),
                                               expectedBase, proposalId, ackFlags, std::nullopt));
}

CommandResult list_command(CommandCall& call) {
  core::Result<std::vector<Task>> tasks = auto_delivery_list(call.arg<std::string>("projectPath"));
  QUELT_RETURN_IF_ERROR(tasks);
  // Created as an array from the start, so a project without tasks answers [] and the order of
  // auto_delivery_list is kept.
  core::json::ordered_json list = core::json::ordered_json::array();
  for (const Task& task : *tasks) list.push_back(delivery_task_json(task));
  return list;
}

// Unlike start and resume, success returns no task: the answer is made from the status alone.
CommandResult cancel_command(CommandCall& call) {
  return from_status(cancel_delivery_task(registered_start(), call.arg<std::string>("id")));
}

CommandResult resume_command(CommandCall& call) {
  return task_answer(auto_delivery_resume(registered_start(), call.arg<std::string>("id")));
}

}  // namespace

void install_task_commands() {
  install_command_body("auto_delivery_start", start_command);
  install_command_body("auto_delivery_list", list_command);
  install_command_body("auto_delivery_cancel", cancel_command);
  install_command_body("auto_delivery_resume", resume_command);
}

}  // namespace quelt_lib::engineering::delivery
