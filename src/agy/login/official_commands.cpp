/*
 * Builds the command line for the located CLI, runs it to a bounded end and turns exit state and
 * text into an answer. The status query and the logout share this path up to the run result; then
 * the status goes through a strict parser, while the logout goes by the exit and quotes the output
 * only on failure. A failed run result means that there is no usable outcome. An agy that ran and
 * exited with an error is still an ok result, so callers must test `success` too.
 */
#include "agy/login/official_commands.hpp"

#include <cerrno>
#include <thread>

#include "agy/login/fill_in.hpp"
#include "core/fs.hpp"
#include "core/lines.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "agy/cli.hpp"

namespace quelt_lib::agy_login {

namespace {

namespace text = core::text;

constexpr const char* kLogoutSignaled = "agy logout 被信号中断";
constexpr const char* kLogoutExitCode = "agy logout 退出码 ";
constexpr size_t kLogoutTextChars = 160;
constexpr std::string_view kSignedInAs = "Signed in as ";

}  // namespace

OfficialCommand agy_official_command(std::string_view agyPath, std::string_view first,
                                     std::optional<std::string_view> second) {
  const runtime::AgyLocation location = runtime::locate_agy_cli(agyPath);
  OfficialCommand command;
  // The located program may come with leading arguments of its own; they must stay between the
  // program and the subcommand.
  command.argv.push_back(location.program);
  command.argv.insert(command.argv.end(), location.args.begin(), location.args.end());
  command.argv.emplace_back(first);
  if (second) command.argv.emplace_back(*second);
  command.envRemoved = {"GEMINI_API_KEY", "GOOGLE_API_KEY", "GOOGLE_GEMINI_BASE_URL"};
  return command;
}

core::Result<OfficialRunResult> run_agy_with_timeout(const OfficialCommand& command, const RunLimits& limits) {
  core::ProcessSpec spec;
  spec.argv = command.argv;
  spec.env_remove = command.envRemoved;
  spec.stdout_limit = limits.streamCap;
  spec.stderr_limit = limits.streamCap;
  spec.timeout = limits.runLimit;
  spec.exit_grace = limits.collectWait;
  // Something the child left behind must not keep the pipes past the run.
  spec.own_group = true;
  core::Result<core::ProcessResult> run = core::run_process(spec);
  // The executable is being replaced (an update in progress): it is back in a moment.
  for (int attempt = 0; !run && run.error() == core::os_error_text(ETXTBSY) && attempt < limits.busyRetries; ++attempt) {
    // With the default limits this adds up to 5 sleeps of 30 ms, 150 ms in all. Any other start
    // error leaves the loop at once.
    std::this_thread::sleep_for(limits.busySleep);
    run = core::run_process(spec);
  }
  if (!run) return core::fail(kStartFailed + run.error());
  if (run->timed_out) return core::fail(kRunTimedOut);
  // The login state is read from stdout, so without it the run fails; a held stderr merely leaves
  // its text empty below.
  if (run->stdout_held) return core::fail(kStdoutTimedOut);

  OfficialRunResult result;
  result.stdoutText = text::from_utf8_lossy(run->stdout_bytes);
  if (!run->stderr_held) result.stderrText = text::from_utf8_lossy(run->stderr_bytes);
  result.exited = run->status.exited;
  result.exitCode = run->status.code;
  result.success = run->status.success();
  return result;
}

core::Result<std::string> parse_login_status(const OfficialRunResult& run) {
  if (!run.success) {
    if (run.exited) return core::fail(fill_in(kStatusExitCode, {std::to_string(run.exitCode)}));
    return core::fail(kStatusSignaled);
  }
  // Tells silence from unexpected text, so that the message fits what agy did; white space alone
  // counts as silence.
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
    // Takes a whole character rather than a byte, so that multi-byte white space ends the address
    // too.
    const std::string_view one = text::take_chars(rest.substr(end), 1);
    if (text::has_white_space(one)) break;
    end += one.size();
  }
  const std::string_view address = rest.substr(0, end);
  rest.remove_prefix(end);
  if (!rest.starts_with(" (")) return unrecognised();
  // The search starts behind " (" and takes the first closing parenthesis. A nested "(a (b))" thus
  // leaves ")" over, which the next check refuses.
  const size_t close = rest.find(')', 2);
  if (close == std::string_view::npos) return unrecognised();
  // Only full stops may follow the parenthesis, and none is fine too.
  if (rest.substr(close + 1).find_first_not_of('.') != std::string_view::npos) return unrecognised();
  const size_t at = address.find('@');
  // Both sides of the "@" need text: "x@y" passes (1 + 1 < 3), "x@" does not (1 + 1 >= 2).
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
  // An error message is expected on stderr; stdout is quoted only when that is blank.
  std::string_view said = text::trim(run->stderrText);
  if (said.empty()) said = text::trim(run->stdoutText);
  const std::string cut(text::take_chars(text::first_line(said), kLogoutTextChars));
  if (!run->exited) return std::string(kLogoutSignaled);
  // Exit code 1 with "no session" on stderr gives "agy logout 退出码 1：no session".
  std::string failure = kLogoutExitCode + std::to_string(run->exitCode);
  if (!cut.empty()) failure += "：" + cut;
  return failure;
}

}  // namespace quelt_lib::agy_login
