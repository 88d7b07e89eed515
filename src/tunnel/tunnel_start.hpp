// (Re)starting the tunnel link to the relay.
#pragma once

namespace quelt_lib::platform {
class App;
}

namespace quelt_lib::tunnel {

// Takes a new link generation in TunnelState, which stops a running link, and starts the link on
// the trimmed `mobileRelayUrl`. Errors are handled inside.
void start_tunnel_link(platform::App& app);

}  // namespace quelt_lib::tunnel
