// agy's own account commands, `agy login --status` and `agy logout`, run as short children with a
// hard limit and without the variables that would make agy report a key or the local gateway
// instead of its own login. Stateless: every call starts a fresh process.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace quelt_lib::agy_login {

inline constexpr const char* kStartFailed = "无法启动 agy: ";
inline constexpr const char* kRunTimedOut = "agy 子命令超过 10 秒未返回，已终止。";
inline constexpr const char* kStdoutTimedOut = "读取 agy 标准输出超时。";
inline constexpr const char* kStatusExitCode = "官方命令退出码为 {}，视为未登录或无法确认";
inline constexpr const char* kStatusSignaled = "官方命令被信号中断，无法确认";
inline constexpr const char* kStatusNoOutput = "官方命令没有输出，无法确认";
inline constexpr const char* kStatusUnrecognised = "官方命令输出格式无法识别，无法确认";

// A prepared command, not started: the located agy with the given arguments appended, and the
// variables it must not see.
struct OfficialCommand {
  std::vector<std::string> argv;
  std::vector<std::string> envRemoved;
};

OfficialCommand agy_official_command(std::string_view agyPath, std::string_view first,
                                     std::optional<std::string_view> second = std::nullopt);

struct OfficialRunResult {
  std::string stdoutText;  // invalid UTF-8 replaced
  std::string stderrText;  // empty when it did not arrive in time
  bool exited = false;     // ended by itself, not by a signal
  int exitCode = 0;        // when `exited`
  bool success = false;    // exited with 0
};

// The bounds of a run; tests shorten them.
struct RunLimits {
  std::chrono::milliseconds runLimit{10000};
  std::chrono::milliseconds collectWait{1500};  // for the streams after the end
  int busyRetries = 5;  // more starts after "text file busy"
  std::chrono::milliseconds busySleep{30};
  size_t streamCap = 1 << 20;
};

// Through core::run_process: null stdin, a process group of its own. At the limit, and when the
// streams are not collected in time after the end, the whole group is killed, so a descendant
// that inherited the pipes cannot keep them past the run.
core::Result<OfficialRunResult> run_agy_with_timeout(const OfficialCommand& command, const RunLimits& limits = {});

// The e-mail of the one "Signed in as <address> (<text>)" line of `agy login --status`, exactly as
// written, or why the login stays unconfirmed.
core::Result<std::string> parse_login_status(const OfficialRunResult& run);
core::Result<std::string> agy_login_status(std::string_view agyPath, const RunLimits& limits = {});

// The outcome of `agy logout`: nothing on success, else the failure text (the run's own message,
// or one built from the first line of what agy wrote).
std::optional<std::string> agy_logout(std::string_view agyPath, const RunLimits& limits = {});

}  // namespace quelt_lib::agy_login
