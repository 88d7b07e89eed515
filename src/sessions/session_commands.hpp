// The IPC command bodies of session history, search and usage.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quelt_lib {
struct AppState;
}

namespace quelt_lib::sessions {

// Installs the eleven bodies; the start calls it before the first command can arrive.
void install_session_commands();

// The given project alone, else every registered one in order; and the merge setting.
std::pair<std::vector<std::string>, bool> search_scope(AppState& state, const std::optional<std::string>& project);

}  // namespace quelt_lib::sessions
