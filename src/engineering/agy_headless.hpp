// What a headless agy run needs: the agy executable and the model-gateway settings. Copied under
// the configuration lock and located after it is released: the locator may start `which` (up to
// 10 s), and nothing may wait behind it holding the configuration or the engineering tabs.
#pragma once

#include <optional>
#include <string>

#include "runtime/cli.hpp"
#include "state/app_state.hpp"

namespace quelt_lib::engineering {

struct AgyHeadlessSettings {
  std::string agyPath;
  std::optional<std::string> gatewayBaseUrl;  // normalised; only while the gateway is enabled
  std::string gatewayModel;
};

struct AgyHeadlessConfig {
  runtime::AgyLocation agy;
  std::optional<std::string> gatewayBaseUrl;
  std::string gatewayModel;
};

// Takes the configuration lock only for the copy.
AgyHeadlessSettings copy_agy_headless_settings(AppState& app);
// Holds no lock; may block on the locator.
AgyHeadlessConfig agy_headless_config(const AgyHeadlessSettings& settings);

}  // namespace quelt_lib::engineering
