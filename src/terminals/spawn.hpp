// `pty_spawn`: the request of the front end to start a tab's process. It chooses one of four
// paths (agy on this machine, agy over ssh as a remote continuation, Codex or Claude Code, or a
// refusal), applies the checks that belong to the request as a whole and hands the start on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account_switch/account_switch_store.hpp"
#include "core/result.hpp"
#include "terminals/start_options.hpp"

namespace quelt_lib {
struct AppState;
}

namespace quelt_lib::terminals {

// Run by `sh` on the remote machine with $1 = the remote folder and $2 = the local HEAD.
inline constexpr std::string_view REMOTE_CONTINUATION_SCRIPT =
    "cd \"$1\" || exit 1\n"
    "head=$(git rev-parse --verify HEAD) || exit 1\n"
    "if [ \"$head\" != \"$2\" ]; then\n"
    "    printf '%s\\n' 'B 工作区与来源的 Git 提交不同，请先同步。' >&2\n"
    "    exit 1\n"
    "fi\n"
    "changes=$(git status --porcelain --untracked-files=normal) || exit 1\n"
    "if [ -n \"$changes\" ]; then\n"
    "    printf '%s\\n' 'B 工作区有未提交改动：' \"$changes\" >&2\n"
    "    exit 1\n"
    "fi\n"
    "exec agy";

struct ContinuationTarget {
  std::string host;       // an ssh alias or user@host
  std::string directory;  // the same project's work tree on the remote machine
};

struct SpawnRequest {
  std::string tabId;
  std::string cwd;
  std::vector<std::string> args;
  AgyStartOptions start;  // agy's arguments after `args`; refused for the other engines like them
  uint16_t cols = 0;
  uint16_t rows = 0;
  std::string colorScheme;
  bool accountLogin = false;
  bool forceNative = false;
  std::optional<ContinuationTarget> continuation;
  std::optional<std::string> engine;
  std::optional<std::string> projectPath;
};

// The account-switch check that every path runs first: nothing (admitted) or the refusal.
std::optional<std::string> check_spawn_admission(account_switch::AccountSwitchStore& store, const std::string& tabId,
                                                 bool accountLogin, bool remote);

// The host rule (letters, digits, "-", ".", "@", "_"; not empty; not starting with "-") and the
// remote folder rule (absolute, no control characters).
bool valid_ssh_host(const std::string& host);
bool valid_remote_directory(const std::string& directory);

// The remote command: exec sh -c '<script>' quelt '<directory>' '<head>'.
std::string remote_continuation_command(const std::string& directory, const std::string& head);

core::Result<uint64_t> pty_spawn_main(const std::shared_ptr<AppState>& app,
                                      const std::shared_ptr<account_switch::AccountSwitchStore>& store,
                                      const std::string& mcpPoolToken, SpawnRequest request);

}  // namespace quelt_lib::terminals
