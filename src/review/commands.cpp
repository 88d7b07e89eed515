/*
 * Binds the review and inbox commands to the functions that do the work. Each handler reads its
 * arguments from the call by name, runs one operation, and turns the result into JSON or passes
 * its error back. The handlers keep no state of their own; they reach the application state
 * through the call or through the registry. Nothing is reachable by command name until
 * install_review_commands has registered it.
 */
#include "review/commands.hpp"

#include <string>
#include <vector>

#include "engineering/delivery/records.hpp"
#include "engineering/delivery/run_start.hpp"
#include "ipc/command_call.hpp"
#include "ipc/command_table.hpp"
#include "review/inbox.hpp"
#include "review/inbox_tasks.hpp"
#include "review/revision.hpp"
#include "review/summaries.hpp"

namespace quelt_lib::review {

namespace {

CommandResult list_command(CommandCall& call) {
  const auto state = call.state<AppState>("state");
  core::Result<std::vector<ReviewCard>> cards = review_list(*state, call.arg<std::string>("projectPath"));
  // Leaves the handler with the error, so the dereference below happens only on success.
  QUELT_RETURN_IF_ERROR(cards);
  // Made an array explicitly: a default JSON value is null, and a project without cards would then
  // return null instead of an empty list.
  core::json::ordered_json list = core::json::ordered_json::array();
  for (const ReviewCard& card : *cards) list.push_back(review_card_json(card));
  return list;
}

CommandResult decide_command(CommandCall& call) {
  const auto state = call.state<AppState>("state");
  const std::string projectPath = call.arg<std::string>("projectPath");
  const std::string id = call.arg<std::string>("id");
  const std::string verdict = call.arg<std::string>("verdict");
  // The one optional argument here; its absence is passed on as nullopt, distinct from an empty
  // reason.
  const std::optional<std::string> reason = call.opt_arg<std::string>("reason");
  // The verdict text is not checked here; decide_review_card receives it as sent.
  return from_status(decide_review_card(*state, projectPath, id, verdict, reason));
}

CommandResult feedback_command(CommandCall& call) {
  const auto state = call.state<AppState>("state");
  const std::string projectPath = call.arg<std::string>("projectPath");
  const std::string sessionId = call.arg<std::string>("sessionId");
  const std::string text = call.arg<std::string>("text");
  return from_status(review_feedback(*state, projectPath, sessionId, text));
}

CommandResult summarize_command(CommandCall& call) {
  const std::string projectPath = call.arg<std::string>("projectPath");
  const std::string id = call.arg<std::string>("id");
  // Looked up in the registry rather than through the call, so a missing state reaches
  // review_summarize as a null pointer. The local shared_ptr keeps the state alive while the
  // summary is made.
  std::shared_ptr<AppState> state = app_registry().try_get<AppState>();
  core::Result<std::string> summary = review_summarize(state.get(), projectPath, id);
  QUELT_RETURN_IF_ERROR(summary);
  return core::json::ordered_json(*summary);
}

// Takes no project path, unlike the other handlers, and returns tasks in the delivery module's
// JSON form rather than as review cards.
CommandResult inbox_command(CommandCall& call) {
  const auto state = call.state<AppState>("state");
  core::Result<std::vector<Task>> tasks = inbox_tasks(*state);
  QUELT_RETURN_IF_ERROR(tasks);
  core::json::ordered_json list = core::json::ordered_json::array();
  for (const Task& task : *tasks) list.push_back(engineering::delivery::delivery_task_json(task));
  return list;
}

CommandResult plan_command(CommandCall& call) {
  const std::string projectPath = call.arg<std::string>("projectPath");
  const std::string id = call.arg<std::string>("id");
  // The lookup result is handed over as it is, with no test for a missing state at this level.
  core::Result<RevisionPlan> plan = plan_revision(app_registry().try_get<AppState>(), projectPath, id);
  QUELT_RETURN_IF_ERROR(plan);
  return revision_plan_json(*plan);
}

CommandResult start_command(CommandCall& call) {
  const std::string projectPath = call.arg<std::string>("projectPath");
  const std::string id = call.arg<std::string>("id");
  const std::string token = call.arg<std::string>("token");
  // The token and the acknowledged flags go to create_revision_task unexamined; this handler only
  // requires that they are present.
  const std::vector<std::string> ackFlags = call.arg<std::vector<std::string>>("ackFlags");
  core::Result<std::string> task =
      create_revision_task(engineering::delivery::delivery_start_of(app_registry()), projectPath, id, token, ackFlags);
  QUELT_RETURN_IF_ERROR(task);
  return core::json::ordered_json(*task);
}

}  // namespace

// These names are what callers use and must stay in step with them; the inbox command is the one
// without the review_ prefix.
void install_review_commands() {
  install_command_body("review_list", list_command);
  install_command_body("review_decide", decide_command);
  install_command_body("review_feedback", feedback_command);
  install_command_body("review_summarize", summarize_command);
  install_command_body("inbox_tasks", inbox_command);
  install_command_body("review_revision_plan", plan_command);
  install_command_body("review_revision_start", start_command);
}

}  // namespace quelt_lib::review
