/*
 * Splits the preparation of a run in two, so that the search for the executable works on a private
 * copy.
 */
#include "engineering/agy_headless.hpp"

#include <mutex>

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
  // Left unset while the gateway is disabled, which a run takes as no gateway; the model name is
  // copied either way.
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

}  // namespace quelt_lib::engineering
