#include "mobile/mobile_start.hpp"

#include "core/thread.hpp"
#include "mobile/gateway.hpp"
#include "platform/platform.hpp"
#include "state/app_state.hpp"

namespace quelt_lib::mobile {

void start_mobile_gateway(platform::App&) {
  GatewayHandles handles = registered_handles();
  if (!handles.mobile || !handles.app) return;
  const uint64_t generation = handles.mobile->gatewayGen->load();
  uint16_t port;
  {
    std::lock_guard lock(handles.app->config.mu);
    port = handles.app->config.value.settings.mobilePort;
  }
  [[maybe_unused]] core::Status started = core::spawn_named_detached(
      "mobile-gateway", [handles, generation, port] { run_mobile_gateway_listener(handles, generation, port); });
}

// The relay links come with the relay gateway; its generation already stops whatever a later
// start begins.
void start_mobile_relay(platform::App&) {}

}  // namespace quelt_lib::mobile
