// What every phone sees of the desktop: the `sessions` and `queues` frames built from what the
// desktop front end published, the registered projects and the engineering summary, and the
// broadcast that queues one frame on every connection past its hello.
#pragma once

#include <memory>
#include <string>

#include "mobile/mobile_state.hpp"

namespace quelt_lib {
struct AppState;
namespace engineering {
struct Engineering;
}
namespace tunnel {
struct TunnelState;
}
}  // namespace quelt_lib

namespace quelt_lib::mobile {

// The state objects the gateway reads; `app` and `engineering` may be missing (tests, an early
// start): no projects, no engineering summary then.
struct GatewayHandles {
  std::shared_ptr<MobileState> mobile;
  std::shared_ptr<AppState> app;
  std::shared_ptr<engineering::Engineering> engineering;
  std::shared_ptr<tunnel::TunnelState> tunnel;
};

// From the application's state registry.
GatewayHandles registered_handles();

// Each lock is held only for its copy, never two at once.
std::string sessions_frame(const GatewayHandles& handles);
std::string queues_frame(const MobileState& state);

// Queues the frame on every connection of the connection table; a connection that has gone takes
// nothing and the others still get it.
void broadcast_to_mobile(MobileState& state, const std::string& frame);

// Sends through the floor's broadcast seam from now on (engineering's summary frames).
void install_mobile_broadcast(std::shared_ptr<MobileState> state);

}  // namespace quelt_lib::mobile
