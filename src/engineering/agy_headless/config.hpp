// What a headless agy run needs: the agy executable, the model-gateway settings and the account
// switch it must not run into. Copied under the configuration lock and located after it is
// released: the locator may start `which` (up to 10 s), and nothing may wait behind it holding
// the configuration or the engineering tabs.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "account_switch/account_switch_store.hpp"
#include "agy/cli.hpp"
#include "state/app_state.hpp"

namespace quelt_lib::engineering {

struct AgyHeadlessSettings {
  std::string agyPath;
  std::optional<std::string> gatewayBaseUrl;  // normalised; only while the gateway is enabled
  std::string gatewayModel;
};

struct AgyHeadlessConfig {
  runtime::AgyLocation agy;
  std::optional<std::string> gatewayBaseUrl;  // present only while the gateway is enabled
  std::string gatewayModel;                   // as stored; trimmed where it is used
  // The registered account-switch store; none (tests, early start) counts as no switch.
  std::shared_ptr<account_switch::AccountSwitchStore> accountSwitch;
};

// Takes the configuration lock only for the copy.
AgyHeadlessSettings copy_agy_headless_settings(AppState& app);
// Holds no lock; may block on the locator.
AgyHeadlessConfig agy_headless_config(const AgyHeadlessSettings& settings);
// Both of the above, and the account-switch store from the application's registry.
AgyHeadlessConfig agy_headless_config(AppState& app);

}  // namespace quelt_lib::engineering
