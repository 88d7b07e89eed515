/*
 * Binds two IPC commands to the draft functions. One runs the goal split on a thread of its own
 * and answers with the reply as JSON; the other raises that run's cancel flag and answers on the
 * calling thread. They meet only through the request id, so a caller must keep the id it started
 * with to be able to cancel.
 */
#include <memory>
#include <string>

#include "engineering/delivery/groups/draft/group_draft.hpp"
#include "ipc/command_table.hpp"
#include "state/app_state.hpp"

namespace quelt_lib::engineering::delivery::groups {

namespace {

constexpr const char* kGroupDraftThread = "quelt-group-draft";

CommandResult delivery_group_draft_command(CommandCall& call) {
  const std::string projectPath = call.arg<std::string>("projectPath");
  const std::string sourcePath = call.arg<std::string>("sourcePath");
  const std::string goal = call.arg<std::string>("goal");
  const std::string requestId = call.arg<std::string>("requestId");
  std::shared_ptr<AppState> app = call.state<AppState>("state");
  std::shared_ptr<Delivery> delivery = call.state<Delivery>("delivery");
  // The closure copies the strings and both shared pointers, which keeps the app and delivery
  // state alive for the whole blocking run. The inner lambda may refer to app because it points at
  // the closure's own copy.
  return call.answer_on_thread(kGroupDraftThread, [=]() -> CommandResult {
    core::Result<GroupDraftReply> reply = delivery_group_draft(*app, *delivery, projectPath, sourcePath, goal,
                                                               requestId, [&app] { return agy_headless_config(*app); });
    QUELT_RETURN_IF_ERROR(reply);
    return group_draft_reply_json(*reply);
  });
}

// Answers at once: it only sets a flag under the running table's lock.
CommandResult delivery_group_draft_cancel_command(CommandCall& call) {
  std::shared_ptr<Delivery> delivery = call.state<Delivery>("delivery");
  return from_status(delivery_group_draft_cancel(*delivery, call.arg<std::string>("requestId")));
}

}  // namespace

void install_group_draft_commands() {
  install_command_body("delivery_group_draft", delivery_group_draft_command);
  install_command_body("delivery_group_draft_cancel", delivery_group_draft_cancel_command);
}

}  // namespace quelt_lib::engineering::delivery::groups
