// Starting, restarting and running the tunnel link: the `tunnel-link` thread with its
// reconnection loop, one relay session per connection, and the port a relayed prefix reaches.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "tunnel/link_session.hpp"

namespace quelt_lib {
struct AppState;
namespace platform {
class App;
}
}  // namespace quelt_lib

namespace quelt_lib::tunnel {

inline constexpr const char* kLinkThreadName = "tunnel-link";
inline constexpr const char* kTunnelPath = "/__quelt_tunnel__";
inline constexpr const char* kLinkEndedPrefix = "隧道链路结束：";

// The phone pairing's room and token, which the relay also checks for the tunnel link. The roof
// installs where they come from; without it both are empty.
struct TunnelPairing {
  std::string room;
  std::string token;
};
void set_tunnel_pairing(std::function<TunnelPairing()> source);

// The one place the link advances: a new generation (which stops the running link, its sessions
// and workers), `online` false and both lists empty, then `startLink` when `start`. Restarts
// and starts are serialised, so each generation has at most one link.
void restart_tunnel_link(TunnelState& state, bool start, const std::function<void()>& startLink);
void restart_tunnel_link(AppState& app, TunnelState& state, bool start);
// The same with the registered state objects, starting the new link (a pairing change).
void restart_tunnel_link(platform::App& app);

// Starts the `tunnel-link` thread for the current generation on the trimmed `mobileRelayUrl`
// (trailing "/" removed, kTunnelPath appended); nothing when the URL is blank.
void start_tunnel_link_with(AppState& app, TunnelState& state);
// The same with the registered state objects (the setup step, the settings update).
void start_tunnel_link(platform::App& app);

// The `localPort` of the first enabled mapping whose prefix equals `sub` ignoring ASCII case,
// while the master switch is on and the port is none of the application's own services.
std::optional<uint16_t> lookup_tunnel_port(AppState& app, std::string_view sub);

// Waits between sessions; tests pass their own.
using TunnelPause = std::function<void(std::chrono::milliseconds)>;

// The thread body: a session, then up to 3 s of pause (checking the generation every 100 ms),
// for as long as the generation holds.
void run_tunnel_link(AppState& app, const std::string& url, TunnelLinkMembers members, uint64_t generation,
                     const TunnelPause& pause = {});

// One session: connect, register, serve. Fails only when connecting or registering fails.
core::Status run_tunnel_relay_client(AppState& app, const std::string& url, const TunnelLinkMembers& members,
                                     uint64_t generation);

}  // namespace quelt_lib::tunnel
