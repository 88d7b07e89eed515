#include "tunnel/tunnel_start.hpp"

#include <memory>

#include "state/state_registry.hpp"
#include "platform/platform.hpp"
#include "tunnel/tunnel_state.hpp"

namespace quelt_lib::tunnel {

void start_tunnel_link(platform::App&) {
  std::shared_ptr<TunnelState> state = app_registry().try_get<TunnelState>();
  if (!state) return;
  state->generation->fetch_add(1);
  // The link thread itself comes with the tunnels; the new generation already ends an older one.
}

}  // namespace quelt_lib::tunnel
