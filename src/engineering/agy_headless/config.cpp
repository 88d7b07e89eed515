/*
 * Builds the configuration of an agy run in two steps: the strings are copied under the
 * configuration lock, and URL handling and the search for the executable follow once it is
 * released. The AppState overload chains both and adds the account-switch store.
 */
#include "engineering/agy_headless/config.hpp"

#include <mutex>

#include "state/state_registry.hpp"
#include "wrenko/gateway.hpp"

namespace quelt_lib::engineering {

AgyHeadlessSettings copy_agy_headless_settings(AppState& app) {
  std::string baseUrl;
  AgyHeadlessSettings settings;
  bool enabled;
  {
    std::lock_guard lock(app.config.mu);
    const Settings& s = app.config.value.settings;
    settings.agyPath = s.agyPath;
    enabled = s.wrenko.enabled;
    baseUrl = s.wrenko.baseUrl;
    settings.gatewayModel = s.wrenko.model;
  }
  // With the gateway off the URL stays unset while gatewayModel is still filled, so only the URL
  // tells whether it is enabled.
  if (enabled) settings.gatewayBaseUrl = wrenko::gateway_base_url(baseUrl);
  return settings;
}

AgyHeadlessConfig agy_headless_config(const AgyHeadlessSettings& settings) {
  AgyHeadlessConfig config;
  config.agy = runtime::locate_agy_cli(settings.agyPath);
  config.gatewayBaseUrl = settings.gatewayBaseUrl;
  config.gatewayModel = settings.gatewayModel;
  return config;
}

AgyHeadlessConfig agy_headless_config(AppState& app) {
  AgyHeadlessConfig config = agy_headless_config(copy_agy_headless_settings(app));
  config.accountSwitch = app_registry().try_get<account_switch::AccountSwitchStore>();
  return config;
}

}  // namespace quelt_lib::engineering
