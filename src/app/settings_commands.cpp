#include "app/settings_commands.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "state/app_state.hpp"
#include "ipc/command_table.hpp"
#include "config/config.hpp"
#include "app/projects.hpp"
#include "app/setup_steps.hpp"
#include "state/state_registry.hpp"
#include "index/index_state.hpp"
#include "index/mcp_entry.hpp"
#include "mobile/mobile_start.hpp"
#include "mobile/mobile_state.hpp"
#include "tunnel/tunnel_start.hpp"
#include "tunnel/tunnel_state.hpp"

namespace quelt_lib {

namespace {

// The members that have commands of their own survive every update.
void keep_own_commands_members(Settings& next, const Settings& stored) {
  next.tunnelEnabled = stored.tunnelEnabled;
  next.tunnelSecret = stored.tunnelSecret;
  next.tunnelMappings = stored.tunnelMappings;
  next.imagen = stored.imagen;
  next.prototypeServers = stored.prototypeServers;
}

bool delivers_in_session(AppState& state, const std::string& path) {
  std::lock_guard<std::mutex> lock(state.config.mu);
  for (const ProjectEntry& p : state.config.value.projects) {
    if (p.path == path && p.deliveryInSession) return true;
  }
  return false;
}

void apply_index(AppState& state, index::IndexState* index, bool enabled, const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    if (enabled) {
      (void)index::install_index_mcp_entry(path);
      if (index) index::index_queue_send(*index, index::ScanProject{path, false});
    } else {
      // A project that delivers in its session keeps its entry: its agents still use the server.
      if (!delivers_in_session(state, path)) (void)remove_index_mcp_entry(path);
      if (index) index::index_queue_send(*index, index::DeleteIndex{path});
    }
  }
}

void apply_relay(platform::App& app, AppState& state, SettingsServices& services, bool relayEnabled) {
  if (services.mobile) services.mobile->relayGen->fetch_add(1);
  if (relayEnabled && services.starters.startMobileRelay) services.starters.startMobileRelay(app);
  bool tunnelEnabled = false;
  {
    std::lock_guard<std::mutex> lock(state.config.mu);
    tunnelEnabled = state.config.value.settings.tunnelEnabled;
  }
  // The tunnel link rides on the relay, so it follows every relay restart.
  const bool start = tunnelEnabled && relayEnabled && services.starters.startTunnelLink;
  if (services.tunnel) {
    tunnel::restart_tunnel_link(*services.tunnel, start, [&] { services.starters.startTunnelLink(app); });
  } else if (start) {
    services.starters.startTunnelLink(app);
  }
}

// Brings the services from the applied values to the stored ones. The stored values are read
// here rather than taken from the caller, so that of two overlapping updates the later save wins
// in the services as it does in the file.
void apply_services(platform::App& app, AppState& state, SettingsServices& services, AppliedSettings& applied) {
  std::lock_guard<std::mutex> apply_lock(applied.applyMu);
  ServiceSettings now;
  std::vector<std::string> paths;
  {
    std::lock_guard<std::mutex> lock(state.config.mu);
    now = service_settings_of(state.config.value.settings);
    for (const ProjectEntry& p : state.config.value.projects) paths.push_back(p.path);
  }
  ServiceSettings before;
  {
    std::lock_guard<std::mutex> lock(applied.mu);
    before = applied.values.value_or(now);
  }

  if (before.indexEnabled != now.indexEnabled) apply_index(state, services.index, now.indexEnabled, paths);

  if (before.mobileEnabled != now.mobileEnabled) {
    if (!now.mobileEnabled) {
      if (services.mobile) services.mobile->gatewayGen->fetch_add(1);
    } else if (services.starters.startMobileGateway) {
      // A new port alone does not restart the gateway: it reads the port when it starts.
      services.starters.startMobileGateway(app);
    }
  }

  const bool relay_changed = before.mobileRelayEnabled != now.mobileRelayEnabled ||
                             (now.mobileRelayEnabled && before.mobileRelayUrl != now.mobileRelayUrl);
  if (relay_changed) apply_relay(app, state, services, now.mobileRelayEnabled);

  std::lock_guard<std::mutex> lock(applied.mu);
  applied.values = now;
}

// ---- Command bodies --------------------------------------------------------------------------

CommandResult get_config_command(CommandCall& call) {
  std::shared_ptr<AppState> state = call.state<AppState>("state");
  return get_config(*state);
}

CommandResult update_settings_command(CommandCall& call) {
  std::shared_ptr<AppState> state = call.state<AppState>("state");
  std::shared_ptr<index::IndexState> index = call.state<index::IndexState>("index");
  Settings settings = call.arg_with("settings", read_settings);
  platform::App* app = shell_app();
  if (app == nullptr) return core::fail(kShellNotReady);
  std::shared_ptr<mobile::MobileState> mobile = app_registry().try_get<mobile::MobileState>();
  std::shared_ptr<tunnel::TunnelState> tunnel = app_registry().try_get<tunnel::TunnelState>();
  SettingsServices services;
  services.index = index.get();
  services.mobile = mobile.get();
  services.tunnel = tunnel.get();
  services.starters = default_service_starters();
  return update_settings(*app, *state, std::move(settings), services);
}

}  // namespace

ServiceSettings service_settings_of(const Settings& settings) {
  return ServiceSettings{settings.indexEnabled, settings.mobileEnabled, settings.mobileRelayEnabled,
                         settings.mobileRelayUrl};
}

AppliedSettings& applied_settings() {
  static AppliedSettings applied;
  return applied;
}

ServiceStarters default_service_starters() {
  return ServiceStarters{mobile::start_mobile_gateway, mobile::start_mobile_relay, tunnel::start_tunnel_link};
}

core::json::ordered_json get_config(AppState& state) {
  Config copy;
  {
    std::lock_guard<std::mutex> lock(state.config.mu);
    copy = state.config.value;
  }
  return config_to_value(copy);
}

CommandResult update_settings(platform::App& app, AppState& state, Settings settings, SettingsServices& services) {
  AppliedSettings& applied = services.applied ? *services.applied : applied_settings();
  QUELT_TRY(check_mobile_relay_url(settings.mobileRelayUrl));
  core::json::ordered_json answer;
  {
    std::lock_guard<std::mutex> lock(state.config.mu);
    Config& live = state.config.value;
    {
      // The values loaded at start are what the services run with until the first update.
      std::lock_guard<std::mutex> applied_lock(applied.mu);
      if (!applied.values) applied.values = service_settings_of(live.settings);
    }
    keep_own_commands_members(settings, live.settings);
    live.settings = std::move(settings);
    // The change stays in memory even when the save fails; see AppliedSettings.
    QUELT_TRY(save_config_json(live));
    answer = config_to_value(live);
  }
  apply_services(app, state, services, applied);
  return answer;
}

void install_settings_commands() {
  install_command_body("get_config", get_config_command);
  install_command_body("update_settings", update_settings_command);
}

}  // namespace quelt_lib
