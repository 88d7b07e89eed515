/*
 * Puts the relay hook set into agy's hooks file, takes it out again, and reports whether it is
 * there. Installing and uninstalling each hold one process-wide lock from reading the file to
 * writing it back, and change just the one key. The start-up refresh runs the installer again, but
 * only when the set is already present and this process's server holds the port. The last function
 * binds these operations to command names and sets the handler for pool requests.
 */
#include "hooks/hook_install.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "state/app_state.hpp"
#include "ipc/command_table.hpp"
#include "agy/paths.hpp"
#include "core/fs.hpp"
#include "core/json_file.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "hooks/hook_server.hpp"
#include "hooks/hooks_editor.hpp"
#include "hooks/neighbours.hpp"
#include "index/mcp_pool.hpp"
#include "state/state_registry.hpp"
#include "hooks/quota_cache.hpp"
#include "agy/cli.hpp"

namespace quelt_lib::hooks {

namespace {

namespace fs = std::filesystem;
namespace json = core::json;
using json::ordered_json;

constexpr const char* kNoExecutable = "无法获取当前可执行文件路径: ";
constexpr const char* kUninstallParseFailed = "hooks.json 解析失败: ";
constexpr int kHookTimeoutSeconds = 5;

// Reads the link that Linux keeps for the running process, so the result does not depend on argv
// or the working directory.
core::Result<std::string> own_executable() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return core::fail(kNoExecutable + core::os_error_text(ec.value()));
  return core::text::from_utf8_lossy(exe.native());
}

ordered_json hook_set(const std::string& command) {
  ordered_json hook;
  hook["type"] = "command";
  hook["command"] = command;
  hook["timeout"] = kHookTimeoutSeconds;
  ordered_json matcher;
  matcher["matcher"] = "*";
  matcher["hooks"] = ordered_json::array({hook});
  ordered_json set;
  set["enabled"] = true;
  // These events list the hook directly, while the two tool events below wrap the same hook in an
  // entry whose matcher "*" covers every tool.
  for (const char* event : {"SessionStart", "PreInvocation", "PostInvocation", "Stop"}) {
    set[event] = ordered_json::array({hook});
  }
  for (const char* event : {"PreToolUse", "PostToolUse"}) set[event] = ordered_json::array({matcher});
  return set;
}

json::ParseOptions hooks_parse_options() {
  json::ParseOptions options;
  options.keep_duplicates = false;
  return options;
}

// The port comes from the application state, where HookServer::start stores the one it actually
// bound, so the entries point at the running server.
CommandResult install_hooks_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  return from_status(install_agy_hooks(state->hookPort.load()));
}

CommandResult uninstall_hooks_command(CommandCall&) { return from_status(uninstall_agy_hooks()); }

CommandResult hooks_status_command(CommandCall&) { return ordered_json(hooks_installed()); }

}  // namespace

fs::path global_hooks_json_path() { return core::agy_paths::hooks_json(); }

// The mutex is not recursive: install_agy_hooks and uninstall_agy_hooks take it themselves, so a
// caller must not already hold it.
std::mutex& hooks_file_lock() {
  static std::mutex mu;
  return mu;
}

core::Result<json::Value> read_json_config(const fs::path& path) {
  const std::string shown = path.string();
  return json::read_config_file(path, {"读取 " + shown + " 失败（为保护已有配置已中止）: ", shown + " 解析失败: "});
}

// Quoting keeps a path with spaces as one word: /opt/my app/bin with port 4100 gives '/opt/my
// app/bin' --hook-relay --port 4100.
std::string hook_relay_command(std::string_view executable, uint16_t port) {
  return runtime::shell_single_quote(executable) + " --hook-relay --port " + std::to_string(port);
}

core::Status install_agy_hooks(uint16_t port) {
  std::lock_guard lock(hooks_file_lock());
  core::Result<std::string> exe = own_executable();
  QUELT_RETURN_IF_ERROR(exe);
  const fs::path path = global_hooks_json_path();
  core::Result<json::Value> current = read_json_config(path);
  QUELT_RETURN_IF_ERROR(current);
  // Valid JSON such as an array has no place for a named set, so it is refused before anything is
  // written.
  if (!current->is_object()) return core::fail(kTopLevelNotObject);
  ordered_json doc = json::to_nlohmann(*current);
  // Replaced whole: events the user added to our set do not survive.
  doc[kHookSetName] = hook_set(hook_relay_command(*exe, port));
  return json::write_config_file(path, doc);
}

core::Status uninstall_agy_hooks() {
  std::lock_guard lock(hooks_file_lock());
  const fs::path path = global_hooks_json_path();
  core::Result<std::string> bytes = core::read_file(path);
  // A missing file ends here as success and is not created; text that is valid UTF-8 but does not
  // parse is an error instead.
  if (!bytes || !core::text::is_valid_utf8(*bytes)) return {};
  core::Result<json::Value> parsed = json::parse(*bytes, hooks_parse_options());
  if (!parsed) return core::fail(kUninstallParseFailed + parsed.error());
  ordered_json doc = json::to_nlohmann(*parsed);
  // A document that is not an object has no set to erase and is written back with its content
  // unchanged.
  if (doc.is_object()) doc.erase(kHookSetName);
  return json::write_config_file(path, doc);
}

bool hooks_installed() {
  core::Result<std::string> bytes = core::read_file(global_hooks_json_path());
  if (!bytes || !core::text::is_valid_utf8(*bytes)) return false;
  json::ParseOptions options = hooks_parse_options();
  options.track_positions = false;
  core::Result<json::Value> parsed = json::parse(*bytes, options);
  // Only the key's presence counts; its "enabled" flag, port and executable are not compared.
  return parsed && parsed->is_object() && parsed->find(kHookSetName) != nullptr;
}

// Failures are logged and not returned, so start-up goes on with the entries as they were.
void refresh_hook_entries(uint16_t port, bool serverListening) {
  if (!hooks_installed()) return;
  std::string failure;
  if (!serverListening) {
    // Pointing the entries at a port another program holds would cut every agent off from the
    // server that may still listen on the old one.
    failure = "本地状态服务器未能监听端口 " + std::to_string(port) + "，保留原有 hook 条目";
  } else if (core::Status s = install_agy_hooks(port); !s) {
    failure = s.error();
  }
  if (failure.empty()) return;
  core::log_line("%s%s", kHooksRefreshFailed, failure.c_str());
}

// Without a bound server hook_server_port() is nullopt, which equals no port, so the existing
// entries are kept.
void refresh_hook_entries_at_start(uint16_t port) { refresh_hook_entries(port, hook_server_port() == port); }

namespace {

// The pool route's handler, looking the pool and the configuration up per request so that a
// harness or a test that registers them later is served too.
void install_mcp_pool_route() {
  set_mcp_pool_handler([](core::http::Exchange& request, const std::string& token) {
    auto pool = app_registry().try_get<index::mcp_pool::McpPool>();
    auto app = app_registry().try_get<AppState>();
    // Until both states are registered, a pool request is answered with 503.
    if (!pool || !app) return request.respond({503, {}, ""});
    index::mcp_pool::handle_mcp_pool_request(*pool, *app, request, token);
  });
}

}  // namespace

void install_hook_commands() {
  install_mcp_pool_route();
  install_command_body("install_hooks", install_hooks_command);
  install_command_body("uninstall_hooks", uninstall_hooks_command);
  install_command_body("hooks_status", hooks_status_command);
  install_quota_command();
  install_hooks_editor_commands();
}

}  // namespace quelt_lib::hooks
