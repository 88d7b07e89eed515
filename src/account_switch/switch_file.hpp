// Reading account-switch.json back, and bringing the store up to it at start: an interrupted
// switch comes back paused, never running, and every parked queue that still had work is held.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "account_switch/account_switch_store.hpp"
#include "core/json.hpp"

namespace quelt_lib::account_switch {

inline constexpr const char* kRestartDetail =
    "客户端重启后上一进程的身份与就绪状态已清空，请核对当前本机登录状态后再继续；待发队列保持暂停。";
inline constexpr const char* kHandoffSummaryMark = "交接摘要";
inline constexpr const char* kRestoreFailed = "账号切换状态恢复失败: ";

struct PersistedAccountSwitchFile {
  uint32_t schemaVersion = 2;
  std::optional<AccountSwitchRecord> record;
  std::map<std::string, QueueRecovery> recoveries;
};

// {text, sendAt?}: a missing text or a value of the wrong type throws core::json::ReadError.
SwitchQueueItem read_switch_queue_item(const core::json::Value& v);

// The same rules for a request's source and mode: a missing required field or a value of the
// wrong type throws core::json::ReadError.
AccountSwitchSource read_account_switch_source(const core::json::Value& v);
AccountSwitchMode read_account_switch_mode(const core::json::Value& v);

// Strict: enumerations by exact name, null only where a key may be absent, unknown keys skipped,
// nothing but white space after the object. The reader's text when it does not parse.
core::Result<PersistedAccountSwitchFile> parse_account_switch_file(std::string_view text);

// Once, at start, before the journal thread: reads the file, restores record and recoveries,
// clears what only a running process knows, and writes the file back when it changed anything (a
// failed write is a line on standard error). A file that does not load, or of another version,
// leaves the store empty and its bytes kept aside before the first write over it.
void restore_account_switch_state(AccountSwitchStore& store);

}  // namespace quelt_lib::account_switch
