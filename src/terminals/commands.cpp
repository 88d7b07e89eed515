/*
 * Connects the command names of the terminal part to the functions that do the work.
 * install_terminal_commands registers the bodies; a typical body takes shared state and named
 * arguments from its CommandCall, calls one of those functions and turns the outcome into JSON or
 * an error. The two that write to a terminal, pty_write and decision_answer, are admitted at once
 * and finish from a task through answer_after_write. No changing state is kept here; what the
 * commands share lives in the objects fetched with call.state.
 */
#include "terminals/commands.hpp"

#include "account_switch/account_switch_store.hpp"
#include "agent_state/agent_state_store.hpp"
#include "state/app_state.hpp"
#include "ipc/command_table.hpp"
#include "core/ids.hpp"
#include "core/clock.hpp"
#include "index/mcp_pool.hpp"
#include "terminals/decision.hpp"
#include "terminals/pty_control.hpp"
#include "terminals/spawn.hpp"
#include "agy/cli.hpp"
#include "scrollback/scrollback.hpp"

namespace quelt_lib::terminals {

namespace {

namespace json = core::json;
using json::ordered_json;
using account_switch::AccountSwitchStore;

// The text becomes a JSON string as it is and is not parsed, so output that looks like a number
// stays a string.
CommandResult from_text(const core::Result<std::string>& text) {
  QUELT_RETURN_IF_ERROR(text);
  return ordered_json(*text);
}

// Returns a copy made under the lock, which is released on return, so the CLI runs of the callers
// do not hold up other users of the configuration.
std::string agy_path_of(AppState& state) {
  std::lock_guard lock(state.config.mu);
  return state.config.value.settings.agyPath;
}

// Both members are needed; the require after the loop catches a missing one, which the loop alone
// would not notice.
ContinuationTarget read_continuation(const json::Value& v) {
  ContinuationTarget target;
  json::RecordReader record(v, "struct ContinuationTarget");
  record.each({"host", "directory"}, [&](std::string_view key, const json::Value& value) {
    // The last branch takes whatever listed key is left, so a name added to the list needs a
    // branch of its own or it ends up in `directory`.
    if (key == "host") target.host = json::read_string(value);
    else target.directory = json::read_string(value);
  });
  record.require({"host", "directory"});
  return target;
}

// There is no require here, so each member may be missing and then keeps the default of
// AgyStartOptions.
AgyStartOptions read_start_options(const json::Value& v) {
  AgyStartOptions options;
  json::RecordReader record(v, "struct AgyStartOptions");
  record.each({"model", "effort", "mode", "permissionMode", "extraArgs"}, [&](std::string_view key, const json::Value& value) {
    std::string text = json::read_string(value);
    if (key == "model") options.model = std::move(text);
    else if (key == "effort") options.effort = std::move(text);
    else if (key == "mode") options.mode = std::move(text);
    else if (key == "permissionMode") options.permissionMode = std::move(text);
    else options.extraArgs = std::move(text);
  });
  return options;
}

// The checks and the turn run here, in the order of the calls; the bytes go from a task, so a
// terminal that stopped reading holds up its own writes only, never the command thread.
CommandResult answer_after_write(CommandCall& call, core::Result<AdmittedWrite> admitted) {
  // A refused write is answered at once and starts no task.
  QUELT_RETURN_IF_ERROR(admitted);
  // The shared pointer lets the closure be copied while there is still one write to finish.
  auto write = std::make_shared<AdmittedWrite>(std::move(*admitted));
  return call.answer_later([write] { return from_status(write->finish()); });
}

// Answers with the generation number of the new terminal, which later calls such as pty_write can
// send back as `ptyGen`.
CommandResult pty_spawn_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  auto switchStore = call.state<AccountSwitchStore>("switchStore");
  SpawnRequest req;
  req.tabId = call.arg<std::string>("tabId");
  req.cwd = call.arg<std::string>("cwd");
  req.args = call.arg<std::vector<std::string>>("args");
  req.start = call.opt_arg_with("start", read_start_options).value_or(AgyStartOptions{});
  req.cols = call.arg<uint16_t>("cols");
  req.rows = call.arg<uint16_t>("rows");
  req.colorScheme = call.arg<std::string>("colorScheme");
  req.accountLogin = call.opt_arg<bool>("accountLogin").value_or(false);
  req.forceNative = call.opt_arg<bool>("forceNative").value_or(false);
  req.continuation = call.opt_arg_with("continuation", read_continuation);
  req.engine = call.opt_arg<std::string>("engine");
  req.projectPath = call.opt_arg<std::string>("projectPath");
  auto pool = call.state<index::mcp_pool::McpPool>("pool");
  // Has to come before the call below, which moves `req` away. The token is looked up for the
  // directory as requested.
  const std::string poolToken = index::mcp_pool::mcp_pool_token_for(*pool, req.cwd);
  auto gen = pty_spawn_main(state, switchStore, poolToken, std::move(req));
  QUELT_RETURN_IF_ERROR(gen);
  return ordered_json(*gen);
}

CommandResult pty_write_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  auto accounts = call.state<AccountSwitchStore>("accounts");
  const std::string tabId = call.arg<std::string>("tabId");
  std::string data = call.arg<std::string>("data");
  // Absence is kept as such and not turned into 0, so a call that names no generation can be told
  // from one that does.
  const std::optional<uint64_t> ptyGen = call.opt_arg<uint64_t>("ptyGen");
  const bool application = call.opt_arg<bool>("application").value_or(false);
  return answer_after_write(call, admit_pty_write(*state, *accounts, tabId, std::move(data), ptyGen, application));
}

CommandResult pty_resize_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  const std::string tabId = call.arg<std::string>("tabId");
  const uint16_t cols = call.arg<uint16_t>("cols");
  const uint16_t rows = call.arg<uint16_t>("rows");
  pty_resize(*state, tabId, cols, rows);
  return null_answer();
}

CommandResult pty_kill_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  pty_kill(*state, call.arg<std::string>("tabId"));
  return null_answer();
}

// {"ptyGen", "data" (base64 of the output sent so far)}, or null when the tab runs nothing.
CommandResult pty_attach_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  std::optional<PageAttach> attach = pty_page_attach(*state, call.arg<std::string>("tabId"));
  if (!attach) return null_answer();
  ordered_json out;
  out["ptyGen"] = attach->ptyGen;
  // Terminal output is raw bytes and may end in the middle of a UTF-8 character, which a JSON
  // string cannot hold, hence base64.
  out["data"] = core::base64_encode(attach->sent);
  return out;
}

// This command brings a full entry of its own, passed to install_page_call, while the others are
// installed by name and body.
constexpr CommandEntry kPtyAttach{"pty_attach", 3, CommandKind::Sync, pty_attach_command};

CommandResult decision_answer_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  auto accounts = call.state<AccountSwitchStore>("accounts");
  auto agentStates = call.state<agent_state::AgentStateStore>("agentStates");
  DecisionAnswer answer;
  answer.tabId = call.arg<std::string>("tabId");
  answer.sessionId = call.arg<std::string>("sessionId");
  // Required here, unlike in pty_write, where the generation may be left out.
  answer.ptyGen = call.arg<uint64_t>("ptyGen");
  answer.decisionId = call.arg<std::string>("decisionId");
  answer.current = call.arg<uint64_t>("current");
  answer.selected = call.arg<uint64_t>("selected");
  return answer_after_write(call, admit_decision_answer(*state, *accounts, *agentStates, answer));
}

CommandResult active_session_count_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  return ordered_json(active_session_count(*state));
}

CommandResult agy_env_conflicts_command(CommandCall&) {
  ordered_json names = ordered_json::array();
  // Without conflicts the answer is an empty array, not null.
  for (const std::string& name : runtime::agy_env_conflicts()) names.push_back(name);
  return names;
}

CommandResult agy_path_info_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  return runtime::agy_path_info_json(runtime::agy_path_info(agy_path_of(*state)));
}

CommandResult cli_set_path_command(CommandCall& call) {
  const std::string id = call.arg<std::string>("id");
  const std::string path = call.arg<std::string>("path");
  return from_status(runtime::cli_set_path(id, path));
}

// Runs the program at the path in the settings, not one sent by the caller, so a new path must be
// saved before it can be tested.
CommandResult agy_path_test_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  return from_text(runtime::run_agy_cli(agy_path_of(*state), {"--version"}));
}

CommandResult agy_update_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  // A snapshot: a terminal that starts after this line is not in the count given to the update.
  const size_t running = active_session_count(*state);
  return from_text(runtime::agy_update(agy_path_of(*state), running));
}

CommandResult cli_engines_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  return runtime::cli_engines(agy_path_of(*state));
}

CommandResult scrollback_save_command(CommandCall& call) {
  const std::string projectPath = call.arg<std::string>("projectPath");
  const std::string sessionId = call.arg<std::string>("sessionId");
  const std::string data = call.arg<std::string>("data");
  return from_status(scrollback::scrollback_save(projectPath, sessionId, data));
}

CommandResult scrollback_load_command(CommandCall& call) {
  const std::string projectPath = call.arg<std::string>("projectPath");
  const std::string sessionId = call.arg<std::string>("sessionId");
  std::optional<std::string> text = scrollback::scrollback_load(projectPath, sessionId);
  // Null means that there was no text to load, while an empty text comes back as an empty string.
  return text ? ordered_json(std::move(*text)) : null_answer();
}

CommandResult scrollback_delete_command(CommandCall& call) {
  const std::string projectPath = call.arg<std::string>("projectPath");
  const std::string sessionId = call.arg<std::string>("sessionId");
  scrollback::scrollback_delete(projectPath, sessionId);
  return null_answer();
}

CommandResult scrollback_gc_command(CommandCall&) {
  scrollback::scrollback_gc(core::now_ms());
  return null_answer();
}

}  // namespace

// The strings are the names that callers use, so renaming one breaks them, while the C++ functions
// can be renamed freely. A new body has to be added here before it can be called by name.
void install_terminal_commands() {
  install_command_body("active_session_count", active_session_count_command);
  install_command_body("agy_env_conflicts", agy_env_conflicts_command);
  install_command_body("agy_path_info", agy_path_info_command);
  install_command_body("cli_set_path", cli_set_path_command);
  install_command_body("decision_answer", decision_answer_command);
  install_command_body("pty_kill", pty_kill_command);
  install_command_body("pty_resize", pty_resize_command);
  install_command_body("pty_spawn", pty_spawn_command);
  install_command_body("pty_write", pty_write_command);
  install_command_body("scrollback_delete", scrollback_delete_command);
  install_command_body("agy_path_test", agy_path_test_command);
  install_command_body("agy_update", agy_update_command);
  install_command_body("cli_engines", cli_engines_command);
  install_command_body("scrollback_gc", scrollback_gc_command);
  install_command_body("scrollback_load", scrollback_load_command);
  install_command_body("scrollback_save", scrollback_save_command);
  install_page_call(kPtyAttach);
}

}  // namespace quelt_lib::terminals
