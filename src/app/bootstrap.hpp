// The desktop application: configuration, managed state, window and event loop.
#pragma once

namespace quelt_lib {

// Runs the desktop application until it quits; the result is the process's exit status.
int run(int argc, char** argv);

// Hands every module's command bodies to the table; `run` calls it before the first call can
// arrive, and so does the front-end test harness.
void install_command_bodies();

}  // namespace quelt_lib
