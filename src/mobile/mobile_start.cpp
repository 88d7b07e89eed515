#include "mobile/mobile_start.hpp"

#include <mutex>

#include "core/thread.hpp"
#include "mobile/gateway.hpp"
#include "platform/platform.hpp"
#include "state/app_state.hpp"

namespace quelt_lib::mobile {

namespace {

struct BindAddress {
  std::mutex mu;
  std::string value = GatewayOptions{}.bindAddress;
};

BindAddress& bind_address() {
  static auto* address = new BindAddress;  // read by starts on detached threads while the process exits
  return *address;
}

}  // namespace

void set_gateway_bind_address(std::string address) {
  std::lock_guard lock(bind_address().mu);
  bind_address().value = std::move(address);
}

void start_mobile_gateway(platform::App&) {
  GatewayHandles handles = registered_handles();
  if (!handles.mobile || !handles.app) return;
  const uint64_t generation = handles.mobile->gatewayGen->load();
  uint16_t port;
  {
    std::lock_guard lock(handles.app->config.mu);
    port = handles.app->config.value.settings.mobilePort;
  }
  GatewayOptions options;
  {
    std::lock_guard lock(bind_address().mu);
    options.bindAddress = bind_address().value;
  }
  [[maybe_unused]] core::Status started = core::spawn_named_detached(
      "mobile-gateway", [handles, generation, port, options] { run_mobile_gateway_listener(handles, generation, port, options); });
}

// The relay links come with the relay gateway; its generation already stops whatever a later
// start begins.
void start_mobile_relay(platform::App&) {}

}  // namespace quelt_lib::mobile
