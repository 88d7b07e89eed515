// The IPC command bodies of session history, search and usage (the vault's two included).
#pragma once

namespace quelt_lib::sessions {

// Installs the thirteen bodies; the start calls it before the first command can arrive.
void install_session_commands();

}  // namespace quelt_lib::sessions
