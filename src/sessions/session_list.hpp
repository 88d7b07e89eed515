// The session list of one project: every agy conversation of its folder with title, activity,
// size, resumability and model-call counts, built from agy's files on each call; and the titles
// that the user gives sessions (`titleOverrides` in the configuration).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace quelt_lib {
struct AppState;
}

namespace quelt_lib::sessions {

struct SessionEntry {
  std::string id;
  std::string title;  // never empty; overrides are applied by the front end
  uint64_t mtime = 0;
  uint64_t size = 0;
  std::string source;  // "cli" or "app"
  bool resumable = false;
  uint64_t modelCallCount = 0;
  uint64_t totalTokens = 0;
  bool empty = true;
};

// Newest first; entries with equal times keep the order in which they were found.
std::vector<SessionEntry> list_project_sessions(std::string_view projectPath, bool mergeAppSessions);

// One object per entry with the nine keys in field order (the phone gateway sends this too).
core::json::ordered_json serialize_session_entry(const std::vector<SessionEntry>& entries);

inline constexpr size_t kMaxSessionTitleChars = 200;
inline constexpr const char* kSessionTitleTooLong = "会话标题过长，最多 200 个字符";

// Stores (or, for a blank title, removes) the override and saves config.json; the configuration
// in the get_config form, or the save's error text. The id is checked as delete_session checks
// it, and a title beyond kMaxSessionTitleChars code points (trimmed) is refused.
core::Result<core::json::ordered_json> rename_session(AppState& state, const std::string& sessionId,
                                                      std::string_view title);

}  // namespace quelt_lib::sessions
