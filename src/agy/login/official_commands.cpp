#include "agy/login/official_commands.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <memory>
#include <thread>

#include "agy/login/fill_in.hpp"
#include "core/child_guard.hpp"
#include "core/fd.hpp"
#include "core/fs.hpp"
#include "core/lines.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "agy/cli.hpp"

namespace quelt_lib::agy_login {

namespace {

namespace text = core::text;
using steady = std::chrono::steady_clock;

constexpr const char* kLogoutSignaled = "agy logout 被信号中断";
constexpr const char* kLogoutExitCode = "agy logout 退出码 ";
constexpr size_t kLogoutTextChars = 160;
constexpr std::string_view kSignedInAs = "Signed in as ";

// The bytes of one stream, handed over once its pipe has closed or the cap is reached.
std::shared_future<std::string> start_reader(core::UniqueFd fd, size_t cap) {
  auto done = std::make_shared<std::promise<std::string>>();
  std::shared_future<std::string> bytes = done->get_future().share();
  auto read_capped_output = [done, cap](core::UniqueFd own) {
    std::string got;
    char buf[16384];
    while (got.size() < cap) {
      const ssize_t n = ::read(own.get(), buf, std::min(sizeof buf, cap - got.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // after a read error, what was read so far
      got.append(buf, static_cast<size_t>(n));
    }
    own.reset();
    done->set_value(std::move(got));
  };
  try {
    std::thread(read_capped_output, std::move(fd)).detach();
  } catch (const std::system_error&) {
    done->set_value({});  // the descriptor closed with the lambda that never ran
  }
  return bytes;
}

bool make_pipe(core::UniqueFd& readEnd, core::UniqueFd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  return true;
}

// Ended, without reaping: the pid (and so the group id) stays ours until the wait below.
enum class Ended { Yes, No, Failed };
Ended has_ended(const core::Child& child, int& err) {
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      return info.si_pid == 0 ? Ended::No : Ended::Yes;
    }
    if (errno == EINTR) continue;
    err = errno;
    return Ended::Failed;
  }
}

// At most `most`, woken as soon as the child ends: agy answers in milliseconds, and the user waits
// on it.
void wait_for_end(const core::Child& child, std::chrono::milliseconds most) {
  if (child.pidfd() < 0) return std::this_thread::sleep_for(most);
  pollfd ended{child.pidfd(), POLLIN, 0};
  (void)::poll(&ended, 1, static_cast<int>(most.count()));
}

void kill_and_reap(core::Child& child) {
  (void)child.kill_group();
  (void)child.wait();
}

core::Result<core::Child> start(const OfficialCommand& command, const RunLimits& limits, core::UniqueFd& outRead,
                                core::UniqueFd& errRead) {
  for (int attempt = 0;; ++attempt) {
    core::UniqueFd outWrite, errWrite;
    if (!make_pipe(outRead, outWrite) || !make_pipe(errRead, errWrite)) {
      return core::fail(kStartFailed + core::os_error_text(errno));
    }
    core::SpawnSpec spec;
    spec.argv = command.argv;
    for (const std::string& name : command.envRemoved) spec.env.push_back({name, std::nullopt});
    spec.fds = {core::ChildFd::open(0, "/dev/null", O_RDONLY), core::ChildFd::dup(1, outWrite.get()),
                core::ChildFd::dup(2, errWrite.get())};
    spec.group = core::ChildGroup::NewProcessGroup;
    core::Result<core::Child> child = core::spawn_child(spec);
    if (child.ok()) return child;
    // The executable is being replaced (an update in progress): it is back in a moment.
    if (child.error() == core::os_error_text(ETXTBSY) && attempt < limits.busyRetries) {
      std::this_thread::sleep_for(limits.busySleep);
      continue;
    }
    return core::fail(kStartFailed + child.error());
  }
}

}  // namespace

OfficialCommand agy_official_command(std::string_view agyPath, std::string_view first,
                                     std::optional<std::string_view> second) {
  const runtime::AgyLocation location = runtime::locate_agy_cli(agyPath);
  OfficialCommand command;
  command.argv.push_back(location.program);
  command.argv.insert(command.argv.end(), location.args.begin(), location.args.end());
  command.argv.emplace_back(first);
  if (second) command.argv.emplace_back(*second);
  command.envRemoved = {"GEMINI_API_KEY", "GOOGLE_API_KEY", "GOOGLE_GEMINI_BASE_URL"};
  return command;
}

core::Result<OfficialRunResult> run_agy_with_timeout(const OfficialCommand& command, const RunLimits& limits) {
  core::UniqueFd outRead, errRead;
  core::Result<core::Child> started = start(command, limits, outRead, errRead);
  QUELT_RETURN_IF_ERROR(started);
  core::Child& child = *started;
  core::RunningChild listed(child);  // a quit kills it with the others
  std::shared_future<std::string> out = start_reader(std::move(outRead), limits.streamCap);
  std::shared_future<std::string> err = start_reader(std::move(errRead), limits.streamCap);

  const steady::time_point deadline = steady::now() + limits.runLimit;
  for (;;) {
    int error = 0;
    const Ended ended = has_ended(child, error);
    if (ended == Ended::Yes) break;
    if (ended == Ended::Failed) {
      kill_and_reap(child);
      return core::fail(kWaitFailed + core::os_error_text(error));
    }
    if (steady::now() >= deadline) {
      kill_and_reap(child);
      return core::fail(kRunTimedOut);
    }
    wait_for_end(child, limits.pollEvery);
  }

  OfficialRunResult result;
  const bool gotOut = out.wait_for(limits.collectWait) == std::future_status::ready;
  const bool gotErr = gotOut && err.wait_for(limits.collectWait) == std::future_status::ready;
  // Something the child left behind still holds a pipe: it goes with the group.
  if (!gotOut || !gotErr) (void)child.kill_group();
  const std::optional<core::ExitStatus> status = child.wait();
  if (!gotOut) return core::fail(kStdoutTimedOut);
  result.stdoutText = text::from_utf8_lossy(out.get());
  if (gotErr) result.stderrText = text::from_utf8_lossy(err.get());
  if (status) {
    result.exited = status->exited;
    result.exitCode = status->code;
    result.success = status->success();
  }
  return result;
}

core::Result<std::string> parse_login_status(const OfficialRunResult& run) {
  if (!run.success) {
    if (run.exited) return core::fail(fill_in(kStatusExitCode, {std::to_string(run.exitCode)}));
    return core::fail(kStatusSignaled);
  }
  auto unrecognised = [&]() -> core::Result<std::string> {
    return core::fail(text::trim(run.stdoutText).empty() ? kStatusNoOutput : kStatusUnrecognised);
  };
  std::string_view line;
  for (std::string_view one : text::split_lines(run.stdoutText)) {
    one = text::trim(one);
    if (one.empty()) continue;
    if (!line.empty()) return unrecognised();  // a second non-empty line
    line = one;
  }
  if (!line.starts_with(kSignedInAs)) return unrecognised();
  std::string_view rest = line.substr(kSignedInAs.size());
  // The address runs up to the first white-space character.
  size_t end = 0;
  while (end < rest.size()) {
    const std::string_view one = text::take_chars(rest.substr(end), 1);
    if (text::has_white_space(one)) break;
    end += one.size();
  }
  const std::string_view address = rest.substr(0, end);
  rest.remove_prefix(end);
  if (!rest.starts_with(" (")) return unrecognised();
  const size_t close = rest.find(')', 2);
  if (close == std::string_view::npos) return unrecognised();
  if (rest.substr(close + 1).find_first_not_of('.') != std::string_view::npos) return unrecognised();
  const size_t at = address.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 >= address.size()) return unrecognised();
  return std::string(address);
}

core::Result<std::string> agy_login_status(std::string_view agyPath, const RunLimits& limits) {
  core::Result<OfficialRunResult> run = run_agy_with_timeout(agy_official_command(agyPath, "login", "--status"), limits);
  QUELT_RETURN_IF_ERROR(run);
  return parse_login_status(*run);
}

std::optional<std::string> agy_logout(std::string_view agyPath, const RunLimits& limits) {
  core::Result<OfficialRunResult> run = run_agy_with_timeout(agy_official_command(agyPath, "logout"), limits);
  if (!run.ok()) return run.error();
  if (run->success) return std::nullopt;
  std::string_view said = text::trim(run->stderrText);
  if (said.empty()) said = text::trim(run->stdoutText);
  const std::string cut(text::take_chars(text::first_line(said), kLogoutTextChars));
  if (!run->exited) return std::string(kLogoutSignaled);
  std::string failure = kLogoutExitCode + std::to_string(run->exitCode);
  if (!cut.empty()) failure += "：" + cut;
  return failure;
}

}  // namespace quelt_lib::agy_login
