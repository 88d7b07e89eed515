// The single place where a terminal's process starts: the pseudo-terminal, the account-switch
// admission of local agy terminals, the replacement of an older incarnation of the tab, the
// engineering registration, the child, the session, and the incarnation's two workers (the reader,
// which batches its own output, and the exit waiter).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "account_switch/account_switch_store.hpp"
#include "core/result.hpp"
#include "pty/pty_process.hpp"
#include "pty/pty_session.hpp"

namespace quelt_lib {
struct AppState;
}

namespace quelt_lib::terminals {

inline constexpr uint16_t kDefaultCols = 80;
inline constexpr uint16_t kDefaultRows = 24;
// One batch's worth: a read that fills it goes out as one event without being copied.
inline constexpr size_t READ_CHUNK_BYTES = 65536;
inline constexpr int EXIT_FLUSH_WAIT_MS = 150;

inline constexpr const char* kNotAuthorised = "该终端未获启动授权，请通过「agy 账号」面板操作。";
inline constexpr const char* kSwitchingAccounts = "正在切换账号，请稍候";

struct TabStart {
  std::string tabId;
  std::string cwd;  // also the engineering root and the name in the abnormal-exit notification
  uint16_t cols = 0;
  uint16_t rows = 0;
  pty::PtyCommand command;
  uint64_t ptyGen = 0;
  bool localAgy = false;
  bool loginTerminal = false;
  std::optional<pty::RelayHandle> relay;
  std::optional<std::string> settingsPath;
  std::optional<std::string> hookToken;
  std::optional<std::string> resumedSessionId;
  std::string engineLabel;  // "agy", "Codex", "Claude Code" or "ssh"
};

// The admission rule for local agy terminals, on the locked store: nothing (admitted) or the
// refusal text.
std::optional<std::string> gate_by_account_switch(const account_switch::AccountSwitchState& state,
                                                  const std::string& tabId, bool loginTerminal);

// Starts the terminal and returns its ptyGen, or the error text. `account-switch-state` and
// `engineering-state` of the start go out after the session table is released.
core::Result<uint64_t> spawn_tab_process(const std::shared_ptr<AppState>& app,
                                         const std::shared_ptr<account_switch::AccountSwitchStore>& store,
                                         TabStart start);

// "{name} - 会话异常退出": the working folder's last ordinary component, else the whole folder.
std::string abnormal_exit_title(const std::string& cwd);

}  // namespace quelt_lib::terminals
