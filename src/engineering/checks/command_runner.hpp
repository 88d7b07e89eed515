// The one runner of acceptance commands and headless agent runs: output to two files, a poll
// every 200 ms, a stop on the cancel flag or after the time limit, and the whole process group
// killed whenever the runner, not the child, ends the run.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "core/fd.hpp"
#include "core/process.hpp"
#include "core/result.hpp"
#include "agy/worker/run_utils.hpp"

namespace quelt_lib::engineering::checks {

inline constexpr const char* kStartFailed = "启动进程失败：";
inline constexpr const char* kCheckTimedOut = "检查超过 30 分钟，已停止";
inline constexpr const char* kSearchPathFailed = "无法构建命令搜索路径：";
inline constexpr std::chrono::seconds kCheckTimeLimit{1800};
inline constexpr std::chrono::milliseconds kCheckPoll{200};

struct CheckCanceled {};
using CheckRun = std::variant<core::ExitStatus, CheckCanceled>;

// Canceled without creating anything when the flag is already set. Otherwise the two files are
// created (the file system's own text on failure), the child started in a group of its own with
// its standard output and error in them ("启动进程失败：…"), and polled until it exits, the flag is
// set (canceled) or more than `limit` has passed (kCheckTimedOut); every way out but the child's
// own exit kills its group first. `command`'s descriptors 1 and 2 and its group are set here.
core::Result<CheckRun> run_check_command(core::SpawnSpec command, const std::shared_ptr<std::atomic<bool>>& cancel,
                                         const std::filesystem::path& stdoutPath,
                                         const std::filesystem::path& stderrPath,
                                         std::chrono::milliseconds limit = kCheckTimeLimit);

// The application is quitting: the process group of every command and headless agent run still
// running is killed, so none outlives the process that would have judged it.
void kill_running_checks();

// PATH for spawned tools: the inherited absolute entries, then /opt/homebrew/bin, /usr/local/bin
// and <home>/.local/bin. Empty and relative entries are dropped: they name the working folder,
// which for an acceptance command is the agent's worktree.
core::Result<std::string> command_search_path();
void set_search_path(core::SpawnSpec& command, std::string value);

// Write-only, created or truncated, 0666 before the umask, close-on-exec.
inline constexpr auto& create_output_file = runtime::worker::create_output_file;

}  // namespace quelt_lib::engineering::checks
