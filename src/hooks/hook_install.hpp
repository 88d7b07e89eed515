// Our named hook set `quelt-hook` in agy's global ~/.gemini/config/hooks.json, whose entries run
// this executable as a hook relay, so that the hook server hears of every session. Written into
// the existing file without disturbing the user's other hook sets; never installed on its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace quelt_lib::hooks {

inline constexpr const char* kHookSetName = "quelt-hook";
inline constexpr const char* kHooksRefreshFailed = "hooks 自动更新失败: ";

// <home>/.gemini/config/hooks.json ("." for a home that cannot be found).
std::filesystem::path global_hooks_json_path();

// Held around every read-modify-write of a hooks file (either scope), by this installer and by the
// hooks editor, so that neither loses the other's edit.
std::mutex& hooks_file_lock();

// A missing file, or one of byte-order marks and white space only, reads as {}; leading marks are
// skipped. Errors: "读取 <path> 失败（为保护已有配置已中止）: <error>", "<path> 解析失败: <message>".
core::Result<core::json::Value> read_json_config(const std::filesystem::path& path);

// '<executable>' --hook-relay --port <port>, the executable quoted for a shell.
std::string hook_relay_command(std::string_view executable, uint16_t port);

// Writes or replaces the set with the running executable and `port`.
core::Status install_agy_hooks(uint16_t port);
// Removes the set; a file that cannot be read is left alone (and is no error).
core::Status uninstall_agy_hooks();
// The file parses (no byte-order mark) as an object with a `quelt-hook` key.
bool hooks_installed();

// The start-up refresh: when the set is installed, rewrite it with `port` so that it follows a
// moved executable or a changed port. `serverListening` false: the server of this process could
// not take the port, so the entries are left pointing where they pointed.
void refresh_hook_entries(uint16_t port, bool serverListening);
// The same for the setup hook: listening means start_hook_server bound `port` in this process.
void refresh_hook_entries_at_start(uint16_t port);

// The commands install_hooks, uninstall_hooks and hooks_status, the quota command that reads
// what the status line cached (quota_cache.hpp), and the hooks editor's (hooks_editor.hpp).
void install_hook_commands();

}  // namespace quelt_lib::hooks
