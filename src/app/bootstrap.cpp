/*
 * Takes the desktop process from its argument list to the window layer's event loop and then ends
 * it. run raises the descriptor limit, asks prepare_desktop for the shell options and passes them
 * to run_shell. prepare_desktop loads the configuration, moves it into the registered state
 * objects, installs the command bodies and then fills in the window, the dispatcher and the hooks.
 * That order matters, because the command bodies look their state up in the shared registry.
 * Errors come back as results, are logged in run and end in finish, which leaves without going
 * back through main.
 */
#include "app/bootstrap.hpp"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "app/app_commands.hpp"
#include "app/app_info.hpp"
#include "config/config.hpp"
#include "app/open_project.hpp"
#include "app/projects.hpp"
#include "app/quit.hpp"
#include "app/settings_commands.hpp"
#include "app/setup_steps.hpp"
#include "app/states.hpp"
#include "state/state_registry.hpp"
#include "account_switch/commands.hpp"
#include "app/account_links.hpp"
#include "agent_state/agent_state_store.hpp"
#include "artifacts/commands.hpp"
#include "fsx/commands.hpp"
#include "hooks/hook_install.hpp"
#include "local_links/commands.hpp"
#include "app/shell_loader.hpp"
#include "terminals/commands.hpp"
#include "ipc/ui_events.hpp"
#include "sessions/session_commands.hpp"
#include "vault/vault_commands.hpp"
#include "engineering/commands.hpp"
#include "engineering/delivery/draft.hpp"
#include "engineering/delivery/bridge/commands.hpp"
#include "engineering/delivery/task_commands.hpp"
#include "engineering/delivery/groups/draft/group_draft.hpp"
#include "engineering/delivery/groups/commands.hpp"
#include "wrenko/gateway.hpp"
#include "prompt_opt/optimizer.hpp"
#include "rules/rules_commands.hpp"
#include "mcp/mcp_config.hpp"
#include "mobile/commands.hpp"
#include "mobile/creds.hpp"
#include "skills/skills_commands.hpp"
#include "permissions/permissions.hpp"
#include "codex/delegation.hpp"
#include "review/commands.hpp"
#include "scheduler/schedule.hpp"
#include "evolution/commands.hpp"
#include "agents/agents_commands.hpp"
#include "plugins/plugins.hpp"
#include "imagen/imagen_commands.hpp"
#include "imagen/settings_commands.hpp"
#include "sketch/commands.hpp"
#include "index/index_commands.hpp"
#include "hooks/neighbours.hpp"
#include "preview/preview.hpp"
#include "preview/picks.hpp"
#include "tunnel/commands.hpp"
#include "tunnel/tunnel_start.hpp"
#include "core/fd_io.hpp"
#include "core/log.hpp"

namespace quelt_lib {

namespace {

// Log prefix for a setup that fails after the window layer has started and for a run_shell that
// returns an error. Errors from prepare_desktop are logged without it.
constexpr const char* kStartFailed = "QUELT 启动失败";


// Detached threads (the indexer, the servers, the quit timers) may still run: returning through
// main would run static destructors under their feet. Flush what was written and end here.
[[noreturn]] void finish(int code) {
  // Threads that are still running can ask for the shell app or send to the page. Both are
  // unhooked first, so from here on shell_app() gives null, which the command bodies check for.
  set_shell_app(nullptr);
  ipc::set_ui_sink({});
  // _exit skips the stdio flush that a normal exit performs, so buffered output would be lost
  // without this call. A null argument flushes all open output streams.
  std::fflush(nullptr);
  ::_exit(code);
}

// The preview's commands, and its picker's token and posts wired into the hook server's routes.
void install_preview() {
  preview::install_preview_commands();
  // Looks the state up on each call instead of holding a pointer. The routes can therefore be
  // wired whether or not the state is registered, and without it they answer nullopt or do
  // nothing.
  auto state = [] { return app_registry().try_get<preview::PreviewState>(); };
  hooks::set_picker_routes(
      [state]() -> std::optional<std::string> {
        if (auto s = state()) return s->pickerToken;
        return std::nullopt;
      },
      [state](const std::string& body) {
        if (auto s = state()) preview::on_picker_http_post(*s, body);
      },
      [state] {
        if (auto s = state()) preview::picker_turned_off(*s);
      });
}

// The tunnel commands, and the phone pairing that the tunnel link registers with.
void install_tunnels() {
  tunnel::install_tunnel_commands();
  // Passed as a callback, so the room and the token are read when the tunnel code asks for a
  // pairing and not once at install time.
  tunnel::set_tunnel_pairing([] { return tunnel::TunnelPairing{mobile::mobile_room(), mobile::mobile_token()}; });
}

}  // namespace

std::span<const CommandInstaller> command_installers() {
  // Static storage is required: the returned span points into this array after the function has
  // returned. A module's commands reach the table only if its installer is listed here;
  // install_command_bodies runs the entries from top to bottom and does not read the owner label.
  static constexpr CommandInstaller kInstallers[] = {
      {"app", &install_app_commands},
      {"quit", &install_quit_commands},
      {"open_project", &install_open_project_commands},
      {"settings", &install_settings_commands},
      {"projects", &install_project_commands},
      {"pty", &terminals::install_terminal_commands},
      {"account_switch", &account_switch::install_account_switch_commands},
      {"sessions", &sessions::install_session_commands},
      {"vault", &vault::install_vault_commands},
      {"fsx", &fsx::install_workspace_commands},
      {"agent_state", &agent_state::install_agent_state_commands},
      {"hooks", &hooks::install_hook_commands},
      {"engineering", &engineering::install_engineering_commands},
      {"wrenko", &wrenko::install_wrenko_commands},
      {"prompt_opt", &prompt_opt::install_prompt_opt_commands},
      {"rules", &rules::install_rules_commands},
      {"mcp", &mcp::install_mcp_commands},
      {"skills", &skills::install_skills_commands},
      {"permissions", &permissions::install_permissions_commands},
      {"artifacts", &artifacts::install_artifact_commands},
      {"local_links", &local_links::install_link_commands},
      {"codex", &codex::install_codex_commands},
      {"agents", &agents::install_agents_commands},
      {"plugins", &plugins::install_plugins_commands},
      {"review", &review::install_review_commands},
      {"evolution", &evolution::install_evolution_commands},
      {"delivery_draft", &engineering::delivery::install_draft_commands},
      {"delivery_group_draft", &engineering::delivery::groups::install_group_draft_commands},
      {"delivery_groups", &engineering::delivery::groups::install_group_commands},
      {"index", &index::install_index_commands},
      {"delivery_session", &engineering::delivery::install_delivery_session_commands},
      {"delivery_tasks", &engineering::delivery::install_task_commands},
      {"scheduler", &scheduler::install_scheduler_commands},
      {"imagen", &imagen::install_imagen_commands},
      {"imagen_settings", &imagen::install_imagen_settings_commands},
      {"mobile", &mobile::install_mobile_commands},
      {"tunnel", &install_tunnels},
      {"preview", &install_preview},
      {"sketch", &sketch::install_sketch_commands},
  };
  return kInstallers;
}

void install_command_bodies() {
  for (const CommandInstaller& installer : command_installers()) installer.install();
  // Not a command installer: what the switch reaches above itself, once the states exist.
  install_account_links();
}

core::Result<platform::ShellOptions> prepare_desktop(std::vector<std::string> args) {
  prepare_data_folder();
  Config config = load_app_config();
  remove_stale_save_temporaries(config);
  // Copied out now because config is moved into register_states below, and its settings must not
  // be read after that.
  const uint16_t hookPort = config.settings.hookPort;
  // Settled before the window layer exists, so its web view finds the variable.
  const uint16_t cdpPort = choose_devtools_port();
  settle_session_bus();

  // On failure this returns the error at once, before any command body is installed. run then logs
  // it and ends with status 1, and no window is opened.
  QUELT_TRY(register_states(app_registry(), std::move(config), cdpPort));

  install_command_bodies();
  platform::ShellOptions options;
  options.app_id = app_info::kAppId;
  options.window = {app_info::kMainWindowLabel, app_info::kWindowTitle,    app_info::kWindowWidth,
                    app_info::kWindowHeight,    app_info::kWindowMinWidth, app_info::kWindowMinHeight,
                    "index.html"};
  options.args = args;
  SetupInput input;
  input.hookPort = hookPort;
  input.args = args;
  // Lives as long as the process: the window layer keeps its hooks, and its timer thread runs on.
  auto staged = std::make_shared<StagedSetup>(std::move(input));
  // Runs only once the window layer is up, when prepare_desktop has already returned its result.
  // The error therefore goes to the log, and the app itself is asked to exit with status 1.
  staged->on_failure = [](platform::App& app, const std::string& error) {
    core::log_line("%s: %s", kStartFailed, error.c_str());
    app.exit(1);
  };
  // The lambda captures the shared pointer by value, which keeps the staged setup alive after this
  // function returns.
  options.hooks.setup = [staged](platform::App& app) { return staged->first_screen(app); };
  // The dispatcher comes from the same StagedSetup object that runs the setup hook, with
  // dispatch_command as the function it is given to call.
  options.dispatch = staged->dispatch_through(dispatch_command);
  options.hooks.on_window_event = on_window_event;
  // on_second_instance is overloaded, so its bare name could not be assigned to the hook. The
  // lambda picks the three-argument form, which registers through register_project.
  options.hooks.on_second_instance = [](platform::App& app, const std::vector<std::string>& a,
                                        const std::string& cwd) { on_second_instance(app, a, cwd); };
  return options;
}

int run(int argc, char** argv) {
  // The phone gateway, the local servers and the terminals each hold descriptors.
  core::raise_open_file_limit();
  platform::preload_shell_library();
  core::Result<platform::ShellOptions> options = prepare_desktop(std::vector<std::string>(argv, argv + argc));
  if (!options) {
    core::log_line("%s", options.error().c_str());
    finish(1);
  }
  // finish does not return, so this line is reached only with options that were prepared
  // successfully.
  core::Result<int> code = platform::run_shell(std::move(*options));
  // Called before the result is examined, so it happens on success and on failure alike. finish
  // runs no destructors or exit handlers that could do it later.
  stop_awake_process();
  if (!code) {
    core::log_line("%s: %s", kStartFailed, code.error().c_str());
    finish(1);
  }
  finish(*code);
}

}  // namespace quelt_lib
