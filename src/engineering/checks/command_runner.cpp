/*
 * Runs one child process to its end under a cancel flag and a time limit, with its output going to
 * files, and builds the PATH such children get. A single loop on the calling thread polls the
 * flag, the child and the clock, in that order, so the order decides which result wins when
 * several are due.
 */
#include "engineering/checks/command_runner.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/child_guard.hpp"
#include "core/fs.hpp"
#include "agy/worker/headless.hpp"
#include "agy/worker/run_utils.hpp"

namespace quelt_lib::engineering::checks {

namespace fs = std::filesystem;

core::Result<CheckRun> run_check_command(core::SpawnSpec command, const std::shared_ptr<std::atomic<bool>>& cancel,
                                         const fs::path& stdoutPath, const fs::path& stderrPath,
                                         std::chrono::milliseconds limit) {
  if (runtime::worker::is_canceled(cancel)) return CheckRun{CheckCanceled{}};
  core::Result<core::UniqueFd> out = create_output_file(stdoutPath);
  QUELT_RETURN_IF_ERROR(out);
  core::Result<core::UniqueFd> err = create_output_file(stderrPath);
  QUELT_RETURN_IF_ERROR(err);
  command.fds.push_back(core::ChildFd::dup(1, out->get()));
  command.fds.push_back(core::ChildFd::dup(2, err->get()));
  command.group = core::ChildGroup::NewProcessGroup;

  core::Result<core::Child> spawned = core::spawn_child(command);
  if (!spawned) return core::fail(kStartFailed + spawned.error());
  // The child holds its own copies by now; the parent has no further use for these descriptors.
  out->reset();
  err->reset();
  core::Child& child = *spawned;
  // Covers an exit from this scope that the loop does not handle, such as an exception. Each
  // return below disarms it first because the child has then ended or is killed explicitly.
  core::KillOnDrop guard(child);
  core::RunningChild running(child);
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (runtime::worker::is_canceled(cancel)) {
      guard.disarm();
      core::kill_process_tree(child);
      return CheckRun{CheckCanceled{}};
    }
    // Checked before the limit: a child that finished during the last sleep reports its real
    // status even if the limit has just passed.
    if (child.try_wait()) {
      guard.disarm();
      std::optional<core::ExitStatus> status = child.status();
      if (!status) return core::fail(core::os_error_text(ECHILD));
      return CheckRun{*status};
    }
    // The steady clock ignores changes of the system time. The limit is noticed at the next poll,
    // so a run may exceed it by about 200 ms.
    if (std::chrono::steady_clock::now() - start > limit) {
      guard.disarm();
      core::kill_process_tree(child);
      return core::fail(kCheckTimedOut);
    }
    std::this_thread::sleep_for(kCheckPoll);
  }
}

void kill_running_checks() { core::kill_running_children(); }

core::Result<std::string> command_search_path() {
  std::vector<std::string> entries;
  if (const char* inherited = std::getenv("PATH")) {
    std::string_view rest(inherited);
    for (;;) {
      const size_t colon = rest.find(':');
      const std::string_view entry = rest.substr(0, colon);
      // An inherited "/usr/bin::bin:/bin" leaves /usr/bin and /bin: the empty entry and the
      // relative "bin" are skipped.
      if (!entry.empty() && entry.front() == '/') entries.emplace_back(entry);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  // Appended last, so a tool found through the inherited PATH wins over one of the same name here.
  entries.emplace_back("/opt/homebrew/bin");
  entries.emplace_back("/usr/local/bin");
  if (std::optional<fs::path> home = core::home_dir()) entries.push_back((*home / ".local/bin").string());
  std::string joined;
  for (const std::string& entry : entries) {
    // Inherited entries were split at the colon and can't contain one; in practice this catches a
    // home folder whose path does, which PATH has no way to escape.
    if (entry.find(':') != std::string::npos) {
      return core::fail(std::string(kSearchPathFailed) + "路径段包含分隔符 \":\"：" + entry);
    }
    if (!joined.empty()) joined += ':';
    joined += entry;
  }
  return joined;
}

void set_search_path(core::SpawnSpec& command, std::string value) {
  command.env.push_back({"PATH", std::move(value)});
}

}  // namespace quelt_lib::engineering::checks
