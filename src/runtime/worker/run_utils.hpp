// What every headless agent run and acceptance command shares: a private run folder that goes
// with the run, the forced kill of a child's whole process group, the end of its log as text, and
// the one-line rendering of argument lists.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fd.hpp"
#include "core/process.hpp"
#include "core/result.hpp"

namespace quelt_lib::runtime::worker {

inline constexpr const char* kRunTempDirFailed = "无法创建运行临时目录：";
inline constexpr size_t kLogTailBytes = 16384;

// quelt-<prefix>-<uuid v4> in the private temporary folder, made 0700 without parents. Removed
// with everything in it when the value goes, whatever the run's outcome; removal errors ignored.
class RunTempDir {
 public:
  explicit RunTempDir(std::filesystem::path path) : path_(std::move(path)) {}
  RunTempDir(RunTempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  RunTempDir& operator=(RunTempDir&&) = delete;
  RunTempDir(const RunTempDir&) = delete;
  RunTempDir& operator=(const RunTempDir&) = delete;
  ~RunTempDir();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Fails with kRunTempDirFailed followed by the system's text.
core::Result<RunTempDir> create_run_temp_dir(std::string_view prefix);

// The program as text (invalid UTF-8 replaced) and no leading arguments.
std::pair<std::string, std::vector<std::string>> command_spec(const std::filesystem::path& executable);

// A child that leads its own process group: when it still runs, `/bin/kill -s KILL -- -<pid>`
// (awaited, output dropped), then SIGKILL to the child; then the child is reaped. Never fails.
void kill_process_tree(core::Child& child);

// A child the runner started and has not seen end is killed with its group when the run is left
// by any other road (an exception, a thread torn down).
class KillOnDrop {
 public:
  explicit KillOnDrop(core::Child& child) : child_(child) {}
  ~KillOnDrop() {
    if (armed_) kill_process_tree(child_);
  }
  void disarm() { armed_ = false; }
  KillOnDrop(const KillOnDrop&) = delete;
  KillOnDrop& operator=(const KillOnDrop&) = delete;

 private:
  core::Child& child_;
  bool armed_ = true;
};

// A child of a run in flight, listed for the life of the value so that quitting can kill its
// group: none may outlive the process that would have judged it. Child copies share the child,
// and its group kill never reaches a group that took over the id after the child was reaped.
class RunningChild {
 public:
  explicit RunningChild(const core::Child& child);
  ~RunningChild();
  RunningChild(const RunningChild&) = delete;
  RunningChild& operator=(const RunningChild&) = delete;

 private:
  uint64_t id_ = 0;
};

// The application is quitting: the group of every listed child is killed.
void kill_running_children();

// Write-only, created or truncated, 0666 before the umask, close-on-exec; the OS error text.
core::Result<core::UniqueFd> create_output_file(const std::filesystem::path& path);
// The same file with `content` written whole into it.
core::Status write_output_file(const std::filesystem::path& path, std::string_view content);

// The last kLogTailBytes of the file, invalid UTF-8 replaced, trimmed; "" when it cannot be read.
std::string read_log_tail(const std::filesystem::path& path);

// [["cargo", "test"], ["make"]]: each argument quoted, with \" \\ \t \r \n \0 and \u{..} escapes.
std::string render_argv_lists(const std::vector<std::vector<std::string>>& lists);

}  // namespace quelt_lib::runtime::worker
