/*
 * Binds the four group commands to the functions that do the work. Each command body reads its
 * arguments by name, fetches the shared state it needs, and hands the rest to answer_later as a
 * closure that calls into preview, start or control. A failed result becomes the command's error;
 * a good one is turned into JSON. The helpers at the top turn nested JSON lists into the types the
 * preview takes.
 */
#include "engineering/delivery/groups/commands.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engineering/delivery/delivery.hpp"
#include "engineering/delivery/groups/control.hpp"
#include "engineering/delivery/groups/preview.hpp"
#include "engineering/delivery/groups/start.hpp"
#include "ipc/command_table.hpp"
#include "state/app_state.hpp"

namespace quelt_lib::engineering::delivery::groups {

namespace {

namespace json = core::json;

// Keeps the order of the JSON array, which matters because dependencies name requests by position.
std::vector<Request> read_requests(const json::Value& v) {
  std::vector<Request> out;
  for (const json::Value& item : json::read_array(v)) out.push_back(read_delivery_request(item));
  return out;
}

// One inner list per request. [[],[0]] gives an empty list for the first request and position 0
// for the second; range and cycles are not checked here.
Dependencies read_dependencies(const json::Value& v) {
  Dependencies out;
  for (const json::Value& list : json::read_array(v)) {
    std::vector<uint64_t> positions;
    for (const json::Value& p : json::read_array(list)) positions.push_back(json::read_u64(p));
    out.push_back(std::move(positions));
  }
  return out;
}

CommandLists read_command_lists(const json::Value& v) {
  return json::read_string_lists(v);
}

// All arguments are read before answer_later, and the closure copies them. It must not use `call`,
// which is only a reference and may be gone when the closure runs. The copied shared_ptrs keep the
// application state and the delivery table alive for that long.
CommandResult preview_command(CommandCall& call) {
  const std::string projectPath = call.arg<std::string>("projectPath");
  const std::string sourcePath = call.arg<std::string>("sourcePath");
  const std::string goal = call.arg<std::string>("goal");
  std::vector<Request> requests = call.arg_with("requests", read_requests);
  // Absent optional arguments stay nullopt and reach build_group_preview that way, so it can tell
  // "not given" from an empty list.
  std::optional<Dependencies> dependencies = call.opt_arg_with("dependencies", read_dependencies);
  std::optional<CommandLists> integration = call.opt_arg_with("integrationCommands", read_command_lists);
  const std::optional<std::string> draftBase = call.opt_arg<std::string>("draftBase");
  std::shared_ptr<AppState> app = call.state<AppState>("state");
  std::shared_ptr<Delivery> delivery = call.state<Delivery>("delivery");
  return call.answer_later([=]() -> CommandResult {
    core::Result<GroupPreview> preview = build_group_preview(*app, *delivery, projectPath, sourcePath, goal, requests,
                                                             dependencies, integration, draftBase);
    QUELT_RETURN_IF_ERROR(preview);
    return group_preview_json(*preview);
  });
}

CommandResult start_command(CommandCall& call) {
  const std::string token = call.arg<std::string>("token");
  const std::vector<std::string> ackFlags = call.arg<std::vector<std::string>>("ackFlags");
  const bool independent = call.arg<bool>("independent");
  const bool baseline = call.arg<bool>("baseline");
  std::shared_ptr<AppState> app = call.state<AppState>("state");
  std::shared_ptr<Delivery> delivery = call.state<Delivery>("delivery");
  return call.answer_later([=]() -> CommandResult {
    core::Result<std::string> id = start_delivery_group(*app, *delivery, token, ackFlags, independent, baseline);
    QUELT_RETURN_IF_ERROR(id);
    // The new group's id is answered as a bare JSON string, not as an object.
    return core::json::ordered_json(*id);
  });
}

CommandResult control_command(CommandCall& call) {
  const std::string id = call.arg<std::string>("id");
  const std::string action = call.arg<std::string>("action");
  const std::optional<std::string> taskId = call.opt_arg<std::string>("taskId");
  // Leaving the argument out counts as not confirmed, so a retry without it is refused by
  // apply_group_control.
  const bool confirmedStopped = call.opt_arg<bool>("confirmedStopped").value_or(false);
  std::shared_ptr<AppState> app = call.state<AppState>("state");
  std::shared_ptr<Delivery> delivery = call.state<Delivery>("delivery");
  return call.answer_later([=]() -> CommandResult {
    return from_status(apply_group_control(*app, *delivery, id, action, taskId, confirmedStopped));
  });
}

CommandResult list_command(CommandCall& call) {
  const std::string projectPath = call.arg<std::string>("projectPath");
  return call.answer_later([=]() -> CommandResult { return delivery_group_list(projectPath); });
}

}  // namespace

void install_group_commands() {
  install_command_body("delivery_group_preview", preview_command);
  install_command_body("delivery_group_start", start_command);
  install_command_body("delivery_group_control", control_command);
  install_command_body("delivery_group_list", list_command);
}

}  // namespace quelt_lib::engineering::delivery::groups
