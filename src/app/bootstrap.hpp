// The desktop application: configuration, managed state, window and event loop.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "app/shell_loader.hpp"

namespace quelt_lib {

// Runs the desktop application until it quits; the result is the process's exit status.
int run(int argc, char** argv);

// The desktop start up to the window layer: the data folder, the configuration, the state
// objects and the command bodies; then the window layer's options (window, setup hook, dispatch).
// `run` hands them to the window layer; the start bench does the same under an app id of its own.
core::Result<platform::ShellOptions> prepare_desktop(std::vector<std::string> args);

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
