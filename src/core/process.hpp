// Child processes: explicit argv, no shell, both pipes drained together with byte caps, a time
// limit, a process group of its own killed as a group, CLOEXEC on every descriptor we own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace quelt_lib::core {

struct ProcessSpec {
  // argv[0] is the program: without a '/' it is looked up on the child's PATH (else ours); with
  // one it is taken as it is, relative to `cwd` when that is given.
  std::vector<std::string> argv;
  std::optional<std::filesystem::path> cwd;
  std::map<std::string, std::string> env_set;
  std::vector<std::string> env_remove;
  bool env_clear = false;                   // start from an empty environment
  std::optional<std::string> stdin_data;    // none: stdin is /dev/null
  size_t stdout_limit = 16 << 20;           // bytes kept; the rest is read and dropped
  size_t stderr_limit = 16 << 20;
  std::optional<std::chrono::milliseconds> timeout;
};

struct ExitStatus {
  bool exited = false;   // normal exit with `code`
  int code = 0;
  int signal = 0;        // when killed by a signal
  bool core_dumped = false;
  bool success() const { return exited && code == 0; }
  // "exit status: 1", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)"
  std::string to_string() const;
};

struct ProcessResult {
  ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
  bool timed_out = false;  // the group was killed because the time limit passed
};

// Fails (with the OS error text) only when the process cannot be started.
Result<ProcessResult> run_process(const ProcessSpec& spec);

// Sends SIGKILL to a whole process group; ignores a group that is gone.
void kill_process_group(pid_t pgid);

// Full path of an executable found on PATH (or the given PATH value), like `which`.
std::optional<std::filesystem::path> find_in_path(const std::string& program,
                                                  const std::optional<std::string>& path_value = std::nullopt);

}  // namespace quelt_lib::core
