// Loads the window layer (libquelt-shell.so) in desktop mode only and runs its event loop. The
// executable itself never links GTK or WebKit, so the relay modes start without them.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ipc/invoke.hpp"
#include "core/result.hpp"
#include "platform/platform.hpp"

namespace quelt_lib::platform {

inline constexpr const char* kShellLibraryName = "libquelt-shell.so";
inline constexpr const char* kShellPathVariable = "QUELT_SHELL_PATH";

struct WindowDefinition {
  std::string label;
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  std::string start_page = "index.html";
};

struct ShellOptions {
  std::string app_id;  // also the single-instance name
  WindowDefinition window;
  std::vector<std::string> args;  // this launch's arguments, program path first
  ShellHooks hooks;
  // Where the page's calls go; dispatch_command when empty.
  std::function<bool(Invoke)> dispatch;
};

// QUELT_SHELL_PATH when set and not empty, else libquelt-shell.so beside the running executable.
std::filesystem::path shell_library_path();

// Starts loading the library (GTK, WebKit and theirs) on a thread of its own and returns at once,
// so that the loading overlaps the rest of the start; run_shell then finds it loaded, or waits
// for the loader to finish it. Nothing else of the toolkit runs on that thread.
void preload_shell_library();

// Loads the library and runs the event loop on the calling thread until it ends. The result is
// the loop's exit code (0 as well for a launch that handed its arguments to a running instance).
// Fails when the library cannot be loaded or is of another version, when the toolkit cannot
// start, or with the setup hook's error.
core::Result<int> run_shell(ShellOptions options);

// While run_shell runs: writes what the window shows as a PNG file. For manual checks and the
// window smoke test.
core::Status snapshot_window(const std::string& label, const std::filesystem::path& png);

}  // namespace quelt_lib::platform
