#include "app/setup_steps.hpp"
#include "state/shell_app.hpp"

#include <atomic>
#include <string_view>
#include <thread>

#include "state/app_state.hpp"
#include "config/config.hpp"
#include "app/open_project.hpp"
#include "app/projects.hpp"
#include "app/quit.hpp"
#include "app/states.hpp"
#include "account_switch/journal_recovery.hpp"
#include "account_switch/switch_file.hpp"
#include "state/state_registry.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/thread.hpp"
#include "engineering/reproof.hpp"
#include "engineering/delivery/recovery.hpp"
#include "hooks/hook_install.hpp"
#include "hooks/hook_server.hpp"
#include "imagen/image_service.hpp"
#include "imagen/imagen_state.hpp"
#include "imagen/server.hpp"
#include "index/index_state.hpp"
#include "index/mcp_entry.hpp"
#include "mobile/handlers.hpp"
#include "mobile/mobile_start.hpp"
#include "platform/platform.hpp"
#include "scheduler/tick.hpp"
#include "ipc/ui_events.hpp"
#include "tunnel/tunnel_start.hpp"
#include "vault/vault_index.hpp"
#include "vault/vault_state.hpp"

namespace quelt_lib {

namespace {


// The local image service, after the token step: a port that cannot be bound is reported and the
// start goes on without it.
void start_image_service(platform::App&) {
  auto state = app_registry().try_get<AppState>();
  auto images = app_registry().try_get<imagen::ImagenState>();
  if (!state || !images) return;
  // A port that cannot be bound is kept in the status cell; the settings page shows it.
  imagen::start_imagen_http_once(state, images);
}


core::Status engineering_results_task(platform::App&, SetupContext&) {
  return engineering::engineering_background_task();
}

core::Status delivery_recovery(platform::App&, SetupContext&) {
  engineering::delivery::recover_delivery_tasks(engineering::delivery::delivery_start_of(app_registry()));
  return {};
}

std::shared_ptr<AppState> app_state() { return app_registry().try_get<AppState>(); }

// After delivery recovery, so that a run following a delivery task sees its task as recovered.
core::Status start_scheduler(platform::App&, SetupContext&) {
  auto state = app_state();
  if (!state) return {};
  return scheduler::start_scheduler({state, app_registry().try_get<engineering::delivery::Delivery>()});
}

// ---- Steps -----------------------------------------------------------------------------------

core::Status interrupted_image_tasks(platform::App&, SetupContext&) {
  if (auto images = app_registry().try_get<imagen::ImagenState>()) fail_interrupted_imagen_tasks(*images);
  return {};
}

core::Status tray(platform::App& app, SetupContext&) {
  platform::TrayDefinition def;
  def.tooltip = kTrayTooltip;
  def.items = {{kTrayShowId, kTrayShowText}, {kTrayQuitId, kTrayQuitText}};
  def.on_menu = on_tray_menu;
  def.on_icon = on_tray_icon;
  return app.create_tray(std::move(def));
}

core::Status code_index(platform::App& app, SetupContext& ctx) {
  auto state = app_state();
  if (!state) return {};
  bool indexEnabled;
  {
    std::lock_guard<std::mutex> lock(state->config.mu);
    for (const ProjectEntry& p : state->config.value.projects) ctx.projectPaths.push_back(p.path);
    indexEnabled = state->config.value.settings.indexEnabled;
    ctx.mergeAppSessions = state->config.value.settings.mergeAppSessions;
  }
  // Orphan index databases go whatever `indexEnabled` says.
  index::remove_orphan_index_dbs(ctx.projectPaths);
  if (!indexEnabled) return {};
  auto index = app_registry().try_get<index::IndexState>();
  if (!index) return {};
  for (const std::string& path : ctx.projectPaths) {
    (void)index::install_index_mcp_entry(path);
    index::index_queue_send(*index, index::ScanProject{path, false});
  }
  return {};
}

core::Status network_services(platform::App& app, SetupContext& ctx) {
  auto state = app_state();
  if (!state) return {};
  bool mobile, relay, tunnel;
  {
    std::lock_guard<std::mutex> lock(state->config.mu);
    mobile = state->config.value.settings.mobileEnabled;
    relay = state->config.value.settings.mobileRelayEnabled;
    tunnel = state->config.value.settings.tunnelEnabled;
  }
  // The phone's requests, before any phone can connect; the app outlives every session.
  mobile::install_phone_handlers();
  mobile::install_add_project([&app](const std::string& path) -> core::Result<mobile::AddedProject> {
    auto added = register_project(app, path);
    if (!added) return core::fail(added.error());
    return mobile::AddedProject{added->path, added->name, added->isNew};
  });
  if (mobile) ctx.input.network.mobileGateway(app);
  // The tunnel link goes through the relay: without the relay it does not start.
  if (relay) {
    ctx.input.network.mobileRelay(app);
    if (tunnel) ctx.input.network.tunnelLink(app);
  }
  return {};
}

// A port that cannot be bound is reported by the server itself; the start goes on.
core::Status local_state_server(platform::App&, SetupContext& ctx) {
  hooks::start_hook_server(ctx.input.hookPort);
  return {};
}

core::Status hook_entries(platform::App&, SetupContext& ctx) {
  hooks::refresh_hook_entries_at_start(ctx.input.hookPort);
  return {};
}

core::Status pending_cleanups(platform::App& app, SetupContext&) {
  retry_pending_cleanups(app);
  return {};
}

core::Status account_switch_restore(platform::App&, SetupContext& ctx) {
  auto store = app_registry().try_get<account_switch::AccountSwitchStore>();
  if (!store) return {};
  account_switch::restore_account_switch_state(*store);
  return ctx.input.startThread("quelt-switch-journal",
                               [store] { account_switch::recover_vault_switch_journal(store); });
}

core::Status memory_root_backfill(platform::App& app, SetupContext& ctx) {
  return ctx.input.startThread("quelt-memory-roots", [&app] { backfill_memory_roots(app); });
}

core::Status image_service(platform::App& app, SetupContext& ctx) {
  auto state = app_state();
  if (!state) return {};
  {
    std::lock_guard<std::mutex> lock(state->config.mu);
    Config& config = state->config.value;
    if (config.settings.imagen.token.empty()) {
      config.settings.imagen.token = core::uuid_v4();
      // A failed save keeps the token in memory; the next good save writes it.
      (void)save_config_json(config);
    }
  }
  if (ctx.input.network.imagenHttp) ctx.input.network.imagenHttp(app);
  bool mcpEnabled;
  {
    std::lock_guard<std::mutex> lock(state->config.mu);
    mcpEnabled = state->config.value.settings.imagen.mcpEnabled;
  }
  if (core::Status s = imagen::sync_image_mcp_registration(mcpEnabled); !s) {
    core::log_line("文生图 MCP 注册失败: %s", s.error().c_str());
  }
  return {};
}

core::Status vault_indexing(platform::App& app, SetupContext& ctx) {
  auto vault = app_registry().try_get<vault::VaultState>();
  auto state = app_state();
  if (!vault || !state) return {};
  return ctx.input.startThread(
      "quelt-vault-index",
      [connection = vault->vault, state, projects = ctx.projectPaths, merge = ctx.mergeAppSessions] {
        vault::vault_index_loop(connection, state, projects, merge);
      });
}

core::Status command_line_open(platform::App& app, SetupContext& ctx) {
  if (std::optional<std::string> path = open_argument(ctx.input.args)) open_project(app, *path);
  return {};
}

// The page's first call, which the rest of the setup waits for.
constexpr const char* kFirstScreenCall = "get_config";

// The steps up to and with the tray: what the window needs before it opens.
size_t first_screen_steps() {
  const auto& steps = setup_steps();
  for (size_t i = 0; i < steps.size(); ++i) {
    if (std::string_view(steps[i].name) == "tray") return i + 1;
  }
  return steps.size();
}

// The first error ends the run; later steps do not run.
core::Status run_steps(platform::App& app, SetupContext& ctx, size_t from, size_t to) {
  const auto& steps = setup_steps();
  for (size_t i = from; i < to; ++i) {
    core::Status s = steps[i].run(app, ctx);
    if (!s) return s;
  }
  return {};
}

// True when the steps after the tray leave the configuration as get_config answers it now.
bool rest_can_wait(const SetupInput& input) {
  if (open_argument(input.args)) return false;
  auto state = app_state();
  if (!state) return true;
  std::lock_guard<std::mutex> lock(state->config.mu);
  return !state->config.value.settings.imagen.token.empty() && state->config.value.pendingCleanup.empty();
}

}  // namespace

NetworkStarters default_network_starters() {
  return {mobile::start_mobile_gateway, mobile::start_mobile_relay, tunnel::start_tunnel_link, start_image_service};
}

ThreadStarter default_thread_starter() {
  return [](std::string name, std::function<void()> body) {
    return core::spawn_named_detached(std::move(name), std::move(body));
  };
}

// The whole start of the background work, in its order. A step whose subsystem does not exist yet
// is a no-op that keeps its place.
const std::vector<SetupStep>& setup_steps() {
  static const std::vector<SetupStep> steps = {
      {"interrupted image tasks", interrupted_image_tasks},
      {"tray", tray},
      {"local state server", local_state_server},
      {"pending project clean-ups", pending_cleanups},
      {"memory-root backfill", memory_root_backfill},
      {"engineering results task", engineering_results_task},
      {"delivery recovery", delivery_recovery},     // group nodes interrupted, then plain tasks
      {"scheduler", start_scheduler},               // scheduled tasks: start-up tick, thread
      {"account switch", account_switch_restore},   // account switching: restore, journal thread
      {"hook entries", hook_entries},
      {"code index", code_index},
      {"vault indexing", vault_indexing},
      {"network services", network_services},
      {"image service", image_service},
      {"open project", command_line_open},
  };
  return steps;
}

core::Status setup_app(platform::App& app, const SetupInput& input) {
  set_shell_app(&app);
  ipc::set_ui_sink(ipc::ui_sink_for(app));
  SetupContext ctx{input, {}, false};
  return run_steps(app, ctx, 0, setup_steps().size());
}

StagedSetup::StagedSetup(SetupInput input) : ctx_{std::move(input), {}, false} {}

core::Status StagedSetup::first_screen(platform::App& app) {
  set_shell_app(&app);
  ipc::set_ui_sink(ipc::ui_sink_for(app));
  app_ = &app;
  deferred_ = rest_can_wait(ctx_.input);
  if (!deferred_) return run_steps(app, ctx_, 0, setup_steps().size());
  if (core::Status s = run_steps(app, ctx_, 0, first_screen_steps()); !s) return s;
  // Also when the page never calls: the services start all the same.
  core::Status timer = ctx_.input.startThread("quelt-setup", [this] {
    std::this_thread::sleep_for(kRestOfSetupDelay);
    rest();
  });
  if (!timer) rest();
  return {};
}

void StagedSetup::rest() {
  if (!deferred_) return;
  std::call_once(restOnce_, [this] {
    core::Status s = run_steps(*app_, ctx_, first_screen_steps(), setup_steps().size());
    if (!s && on_failure) on_failure(*app_, s.error());
  });
}

std::function<bool(Invoke)> StagedSetup::dispatch_through(std::function<bool(Invoke)> dispatch) {
  return [this, dispatch = std::move(dispatch)](Invoke invoke) {
    if (!firstCallSeen_.exchange(true) && invoke.name == kFirstScreenCall) {
      const bool handled = dispatch(std::move(invoke));
      rest();
      return handled;
    }
    rest();
    return dispatch(std::move(invoke));
  };
}

void on_tray_menu(platform::App& app, const std::string& id) {
  if (id == kTrayShowId) {
    show_main_window(app);
  } else if (id == kTrayQuitId) {
    request_quit(app);
  }
}

void on_tray_icon(platform::App& app, const platform::TrayIconEvent& event) {
  using E = platform::TrayIconEvent;
  if (event.kind == E::Kind::Click && event.button == E::Button::Left &&
      event.state == E::ButtonState::Up) {
    show_main_window(app);
  }
}

}  // namespace quelt_lib
