// The settings commands: the whole configuration for the front end, and the replacement of the
// user settings, after which the code index, the phone gateway, its relay and the tunnel link are
// brought in line with what changed.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "ipc/command_call.hpp"
#include "config/settings.hpp"
#include "core/json.hpp"

namespace quelt_lib {

struct AppState;
namespace platform {
class App;
}
namespace index {
struct IndexState;
}
namespace mobile {
struct MobileState;
}
namespace tunnel {
struct TunnelState;
}

// The settings that the running services are started from.
struct ServiceSettings {
  bool indexEnabled = false;
  bool mobileEnabled = false;
  bool mobileRelayEnabled = false;
  std::string mobileRelayUrl;
  bool operator==(const ServiceSettings&) const = default;
};

ServiceSettings service_settings_of(const Settings& settings);

// What the services were last brought in line with. A save that fails keeps the new settings in
// memory without applying them, so a later update must compare with this, not with the stored
// values, or a retry with the same values would leave the services behind.
//
// Lock order: `applyMu` before the configuration mutex; nothing is taken while `mu` is held.
struct AppliedSettings {
  std::mutex applyMu;                     // one re-application at a time
  std::mutex mu;
  std::optional<ServiceSettings> values;  // none until the first update: the values loaded at start
};

// The one the commands use.
AppliedSettings& applied_settings();

// How the phone gateway, the relay and the tunnel link are started; tests record the calls.
struct ServiceStarters {
  std::function<void(platform::App&)> startMobileGateway;
  std::function<void(platform::App&)> startMobileRelay;
  std::function<void(platform::App&)> startTunnelLink;
};
ServiceStarters default_service_starters();

// What update_settings acts on; a null state object's service is left alone.
struct SettingsServices {
  index::IndexState* index = nullptr;
  mobile::MobileState* mobile = nullptr;
  tunnel::TunnelState* tunnel = nullptr;
  AppliedSettings* applied = nullptr;  // null: applied_settings()
  ServiceStarters starters;
};

// The whole configuration in its reply form.
core::json::ordered_json get_config(AppState& state);

// Replaces the settings, keeping the stored tunnel switch, secret and mappings, image settings
// and prototype servers; saves; then re-applies what differs from the applied values. A failed
// save answers its message and keeps the new settings in memory, unapplied.
CommandResult update_settings(platform::App& app, AppState& state, Settings settings,
                              SettingsServices& services);

// Installs the bodies of get_config and update_settings.
void install_settings_commands();

}  // namespace quelt_lib
