/*
 * Connects the page's session commands to the functions that do the work. Each body takes its
 * arguments and shared state from the CommandCall, calls into the listing, viewing, usage or
 * deletion code, and turns the outcome into a CommandResult. The bodies keep no state of their
 * own; the merge setting is read afresh from the configuration at each call that needs it.
 * install_session_commands ties them to their command names.
 */
#include "sessions/session_commands.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent_state/agent_state_store.hpp"
#include "state/app_state.hpp"
#include "ipc/command_table.hpp"
#include "sessions/deletion.hpp"
#include "sessions/session_list.hpp"
#include "sessions/session_view.hpp"
#include "sessions/usage.hpp"

namespace quelt_lib::sessions {

using core::json::ordered_json;

namespace {

// The lock covers just this read, so the listing and usage scans that take the value run without
// holding up other users of the configuration.
bool merge_setting(AppState& state) {
  std::lock_guard lock(state.config.mu);
  return state.config.value.settings.mergeAppSessions;
}

CommandResult list_sessions_body(CommandCall& call) {
  auto state = call.state<AppState>("state");
  auto projectPath = call.arg<std::string>("projectPath");
  return serialize_session_entry(list_project_sessions(projectPath, merge_setting(*state)));
}

CommandResult rename_session_body(CommandCall& call) {
  auto state = call.state<AppState>("state");
  auto sessionId = call.arg<std::string>("sessionId");
  auto title = call.arg<std::string>("title");
  return rename_session(*state, sessionId, title);
}

// The length check comes before the configuration is locked or a session is searched. Without a
// projectPath the search covers the registered projects, as search_scope decides.
CommandResult search_sessions_body(CommandCall& call) {
  auto state = call.state<AppState>("state");
  auto projectPath = call.opt_arg<std::string>("projectPath");
  auto query = call.arg<std::string>("query");
  if (search_query_too_long(query)) return core::fail(kSearchQueryTooLong);
  auto [projects, merge] = search_scope(*state, projectPath);
  return session_search_hits_json(search_sessions(projects, merge, query));
}

// The value of projectPath is dropped: the messages are found by the session id alone.
CommandResult preview_session_body(CommandCall& call) {
  (void)call.arg<std::string>("projectPath");
  auto sessionId = call.arg<std::string>("sessionId");
  auto messages = read_session_messages(sessionId);
  QUELT_RETURN_IF_ERROR(messages);
  return session_messages_json(*messages);
}

CommandResult session_meta_body(CommandCall& call) {
  (void)call.arg<std::string>("projectPath");
  auto sessionId = call.arg<std::string>("sessionId");
  return session_meta(sessionId);
}

CommandResult export_session_body(CommandCall& call) {
  auto projectPath = call.arg<std::string>("projectPath");
  auto sessionId = call.arg<std::string>("sessionId");
  auto title = call.arg<std::string>("title");
  auto dest = call.arg<std::string>("dest");
  return from_status(export_session_markdown(projectPath, sessionId, title, dest));
}

CommandResult usage_stats_body(CommandCall& call) {
  auto state = call.state<AppState>("state");
  auto day = call.arg<uint64_t>("dayStartMs");
  auto week = call.arg<uint64_t>("weekStartMs");
  auto month = call.arg<uint64_t>("monthStartMs");
  // One scan serves all three periods, so it has to begin at the earliest start. The month is not
  // always that one: on the 2nd of a month, the week may have begun in the month before. With day
  // 300, week 100 and month 200, the scan starts at 100.
  const uint64_t lowest = std::min({day, week, month});
  return usage_stats(scan_usage_lines(merge_setting(*state), lowest), day, week, month);
}

CommandResult usage_range_body(CommandCall& call) {
  auto state = call.state<AppState>("state");
  auto start = call.arg<uint64_t>("startMs");
  auto end = call.arg<uint64_t>("endMs");
  // Only the start is given to the scan; the end is left to usage_range, which receives both
  // bounds.
  return usage_range(scan_usage_lines(merge_setting(*state), start), start, end);
}

CommandResult usage_trend_body(CommandCall& call) {
  auto state = call.state<AppState>("state");
  auto today = call.arg<uint64_t>("todayStartMs");
  auto days = call.arg<uint32_t>("days");
  // The scan's lower bound is derived from the same today and days that usage_trend then gets, so
  // the two must change together.
  return usage_trend(scan_usage_lines(merge_setting(*state), usage_trend_start(today, days)), today, days);
}

CommandResult delete_session_body(CommandCall& call) {
  auto state = call.state<AppState>("state");
  auto agentStates = call.state<agent_state::AgentStateStore>("agentStates");
  auto projectPath = call.arg<std::string>("projectPath");
  auto sessionId = call.arg<std::string>("sessionId");
  return from_status(delete_session(*state, *agentStates, projectPath, sessionId));
}

CommandResult compact_sessions_body(CommandCall& call) {
  auto state = call.state<AppState>("state");
  auto out = compact_sessions(*state);
  QUELT_RETURN_IF_ERROR(out);
  // Wraps the CLI's output text as a JSON string value.
  return ordered_json(*out);
}

}  // namespace

// Projects and merge setting are copied under one lock, so both come from the same state of the
// configuration. A given project is taken as it is, without a look at the registered ones; even an
// empty string counts as given.
std::pair<std::vector<std::string>, bool> search_scope(AppState& state, const std::optional<std::string>& project) {
  std::lock_guard lock(state.config.mu);
  std::vector<std::string> projects;
  if (project) {
    projects.push_back(*project);
  } else {
    for (const ProjectEntry& p : state.config.value.projects) projects.push_back(p.path);
  }
  return {std::move(projects), state.config.value.settings.mergeAppSessions};
}

// The bodies have internal linkage, so a new one can be reached from outside only once it has a
// line here. The strings are the names commands are looked up by, and must stay in step with the
// callers.
void install_session_commands() {
  install_command_body("list_sessions", &list_sessions_body);
  install_command_body("rename_session", &rename_session_body);
  install_command_body("search_sessions", &search_sessions_body);
  install_command_body("preview_session", &preview_session_body);
  install_command_body("session_meta", &session_meta_body);
  install_command_body("export_session", &export_session_body);
  install_command_body("usage_stats", &usage_stats_body);
  install_command_body("usage_range", &usage_range_body);
  install_command_body("usage_trend", &usage_trend_body);
  install_command_body("delete_session", &delete_session_body);
  install_command_body("compact_sessions", &compact_sessions_body);
}

}  // namespace quelt_lib::sessions
