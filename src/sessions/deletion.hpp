// Clean-up of past sessions through the agy CLI itself: the application never deletes or rewrites
// agy's files; it runs the CLI, checks that the conversation file is really gone, and then forgets
// what it keeps of its own (agent state, scrollback, title override).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quelt_lib {
struct AppState;
namespace agent_state {
struct AgentStateStore;
}
}  // namespace quelt_lib

namespace quelt_lib::sessions {

inline constexpr const char* kSessionIdEmpty = "会话 ID 为空";
inline constexpr const char* kSessionIdInvalid = "会话 ID 无效";
inline constexpr const char* kSessionStillRunning = "该会话当前正在运行中，请先关闭对应终端会话后再删除";
inline constexpr const char* kSessionTraceRemains = "清理命令已结束，但 CLI 会话轨迹仍存在，请确认会话已关闭后重试";

// Longer than any id agy makes, and than one path component may be.
inline constexpr size_t kMaxSessionIdBytes = 255;

// An id that agy would take for an option, or that is not one plain path component.
bool is_valid_session_id(std::string_view trimmedId);
// kSessionIdEmpty for an id blank once trimmed, kSessionIdInvalid for one that is not valid then.
core::Status check_session_id(std::string_view id);

core::Status delete_session(AppState& state, agent_state::AgentStateStore& agentStates, const std::string& projectPath,
                            const std::string& sessionId);

// agy's output text on success, its error message otherwise.
core::Result<std::string> compact_sessions(AppState& state);

}  // namespace quelt_lib::sessions
