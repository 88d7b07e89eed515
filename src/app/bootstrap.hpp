// The desktop application: configuration, managed state, window and event loop.
#pragma once

#include <span>

namespace quelt_lib {

// Runs the desktop application until it quits; the result is the process's exit status.
int run(int argc, char** argv);

// Every module that owns command bodies, with the function that hands them to the table.
struct CommandInstaller {
  const char* owner;
  void (*install)();
};
std::span<const CommandInstaller> command_installers();

// Runs every installer; `run` calls it before the first call can arrive, and so does the front-end
// test harness.
void install_command_bodies();

}  // namespace quelt_lib
