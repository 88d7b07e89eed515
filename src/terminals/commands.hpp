// The IPC command bodies of the terminal tabs and agent CLIs (sixteen commands), installed into
// the command table by the start.
#pragma once

namespace quelt_lib::terminals {

void install_terminal_commands();

}  // namespace quelt_lib::terminals
