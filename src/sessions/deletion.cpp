/*
 * Removes a session in two stages: the agy CLI cleans its conversation first, and only when that
 * is confirmed are the agent state, scrollback and title override dropped. Any earlier return
 * leaves those records as they were, so a retry starts from the same state.
 */
#include "sessions/deletion.hpp"

#include <mutex>
#include <system_error>

#include "agent_state/agent_state_store.hpp"
#include "state/app_state.hpp"
#include "config/config.hpp"
#include "core/text.hpp"
#include "agy/data.hpp"
#include "agy/cli.hpp"
#include "scrollback/scrollback.hpp"

namespace quelt_lib::sessions {

namespace text = core::text;

namespace {

// Returns a copy so that the configuration lock is released before the CLI runs.
std::string agy_path_of(AppState& state) {
  std::lock_guard lock(state.config.mu);
  return state.config.value.settings.agyPath;
}


}  // namespace

bool is_valid_session_id(std::string_view id) {
  return !id.empty() && id.size() <= kMaxSessionIdBytes && id.front() != '-' && id.find('/') == std::string_view::npos &&
         id.find('\\') == std::string_view::npos && id != "." && id != ".." && !core::text::has_control_character(id);
}

// Judges the trimmed id but does not hand it back: " abc " passes, and a caller that needs the
// bare form must trim it again, as delete_session does for the CLI argument.
core::Status check_session_id(std::string_view id) {
  const std::string_view trimmed = text::trim(id);
  if (trimmed.empty()) return core::fail(kSessionIdEmpty);
  if (!is_valid_session_id(trimmed)) return core::fail(kSessionIdInvalid);
  return {};
}

core::Status delete_session(AppState& state, agent_state::AgentStateStore& agentStates, const std::string& projectPath,
                            const std::string& sessionId) {
  const std::string agyPath = agy_path_of(state);
  // The id becomes an argument of agy: nothing that agy could read as an option or a path.
  if (core::Status valid = check_session_id(sessionId); !valid) return valid;
  const std::string id(text::trim(sessionId));

  auto cleaned = runtime::run_agy_cli(agyPath, {"conversations", "clean", "--yes", id});
  QUELT_RETURN_IF_ERROR(cleaned);
  // A run that ended without an error can still have skipped the conversation, which shows only in
  // its output text. Both phrases must be present.
  if (cleaned->find("Skipped ") != std::string::npos && cleaned->find("active conversation") != std::string::npos) {
    return core::fail(kSessionStillRunning);
  }
  if (is_agy_cli_path(id)) return core::fail(kSessionTraceRemains);

  // What the application keeps is stored under the ids exactly as the caller passed them.
  agent_state::agent_state_remove(agentStates, sessionId);
  std::error_code ignored;
  std::filesystem::remove(scrollback::scrollback_path(projectPath, sessionId), ignored);
  {
    std::lock_guard lock(state.config.mu);
    // The file is written only if an override was erased, and the outcome of that write does not
    // change the result of the deletion.
    if (state.config.value.titleOverrides.erase(sessionId) > 0) (void)save_config_json(state.config.value);
  }
  return {};
}

core::Result<std::string> compact_sessions(AppState& state) {
  return runtime::run_agy_cli(agy_path_of(state), {"conversations", "compact", "--yes"});
}

}  // namespace quelt_lib::sessions
