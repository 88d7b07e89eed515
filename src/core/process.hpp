// Child processes: explicit argv, no shell, a process group (or session) of its own killed as a
// group, only the descriptors we name passed on. spawn_child starts one and keeps it; run_process
// runs one to completion with both pipes drained together under byte caps and a time limit.
// Nothing else in the process reaps our children: each is waited for through its own pid.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace quelt_lib::core {

// One change of the inherited environment; applied in order, so a later change wins.
struct EnvChange {
  std::string name;
  std::optional<std::string> value;  // nullopt: remove the variable
};

// What the child's descriptor `target` is made of before the program runs. Entries are applied
// in order, so `source` may name a target that an earlier entry set up.
struct ChildFd {
  int target = -1;
  int source = -1;        // dup2'ed onto `target` …
  std::string path;       // … or, with no source, this file opened there
  int flags = O_RDONLY;

  static ChildFd dup(int target, int source) { return {target, source, {}, 0}; }
  static ChildFd open(int target, std::string path, int flags) { return {target, -1, std::move(path), flags}; }
};

enum class ChildGroup {
  NewProcessGroup,  // the child leads a group of its own in our session
  NewSession,       // the child leads a new session (and group), e.g. to take a terminal
};

struct SpawnSpec {
  // argv[0] is the program: without a '/' it is looked up on the child's PATH (else ours, else
  // /usr/local/bin:/usr/bin:/bin); with one it is taken as it is, relative to `cwd` when given.
  std::vector<std::string> argv;
  std::optional<std::filesystem::path> cwd;
  bool env_clear = false;  // start from an empty environment instead of ours
  std::vector<EnvChange> env;
  // What the child gets. Any other descriptor from 3 up is closed in the child, also one opened
  // elsewhere without CLOEXEC; 0 to 2, when not named, are the child's copies of ours.
  std::vector<ChildFd> fds;
  // The child starts with no signal blocked and every signal at its default action.
  ChildGroup group = ChildGroup::NewProcessGroup;
};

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
  // After the child's exit, how long its pipes are read on while something it left behind holds them.
  std::chrono::milliseconds exit_grace{200};
  // The run owns the child's group: a quit kills it while the run lasts (RunningChild), and so
  // does a pipe still held at the end of the grace, taking with it what holds the pipe.
  bool own_group = false;
};

struct ExitStatus {
  bool exited = false;   // normal exit with `code`
  int code = 0;
  int signal = 0;        // when killed by a signal
  bool core_dumped = false;
  bool success() const { return exited && code == 0; }
  // "exit status: 1", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)"
  std::string to_string() const;
  // The code as a user reads it after "退出码 ": "1", or "无（被信号 9 结束）" for a signal.
  std::string code_text() const;
};

struct ProcessResult {
  ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
  bool timed_out = false;  // the group was killed because the time limit passed
  // Still held open when the run ended, by something the child left behind.
  bool stdout_held = false;
  bool stderr_held = false;
};

// A started child, kept until it is waited for. Copies share the one child, so one thread may
// wait while another signals it; a signal never reaches a process that took over the pid after
// the child was reaped.
class Child {
 public:
  pid_t pid() const;
  // Readable once the child has ended; -1 on a kernel without pidfds. Owned by the handle.
  int pidfd() const;
  // Reaps the child if it has ended, without blocking; true once it has been reaped.
  bool try_wait();
  // Waits for the end and reaps the child; returns status().
  std::optional<ExitStatus> wait();
  // After the child was reaped: how it ended; nothing when that was lost (someone else reaped it).
  std::optional<ExitStatus> status() const;
  // Sends `sig` to the child alone; fails with the OS error text (ESRCH once it has been reaped).
  Status signal(int sig);
  // SIGKILL to the child's whole group; fails with the OS error text when no member is left.
  Status kill_group();

 private:
  struct State;
  explicit Child(std::shared_ptr<State> state) : state_(std::move(state)) {}
  friend Result<Child> spawn_child(const SpawnSpec& spec);
  std::shared_ptr<State> state_;
};

// Starts the child; fails with the OS error text (a missing program is "No such file or directory
// (os error 2)") or "命令为空" for an empty argv.
Result<Child> spawn_child(const SpawnSpec& spec);

// Writing into a pipe whose reader has gone raises SIGPIPE, which would end the whole
// application; while one of these lives the signal is held back for this thread, and a SIGPIPE
// raised meanwhile is swallowed (the write fails with EPIPE instead).
class SigpipeHold {
 public:
  SigpipeHold();
  ~SigpipeHold();
  SigpipeHold(const SigpipeHold&) = delete;
  SigpipeHold& operator=(const SigpipeHold&) = delete;

 private:
  sigset_t pipe_set_;
  sigset_t old_mask_;
  bool was_pending_ = false;
};

// Fails (with the OS error text) only when the process cannot be started. Once the child has
// exited, its pipes are read for `exit_grace` more and the run ends with its status; what it left
// running (and holding the pipes) is neither waited for nor killed, unless `own_group`.
Result<ProcessResult> run_process(const ProcessSpec& spec);

// Sends SIGKILL to a whole process group; ignores a group that is gone.
void kill_process_group(pid_t pgid);

// Full path of an executable found on PATH (or the given PATH value), like `which`.
std::optional<std::filesystem::path> find_in_path(const std::string& program,
                                                  const std::optional<std::string>& path_value = std::nullopt);

}  // namespace quelt_lib::core
