// The LAN side of the phone gateway: one TCP port serving the phone page to a browser and turning
// WebSocket upgrades (on any path, from no origin or a local one) into phone sessions, one thread
// per connection. Connections that have not said hello are few, small and short-lived.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/fd.hpp"
#include "core/http_server.hpp"
#include "mobile/mobile_state.hpp"
#include "mobile/published.hpp"
#include "mobile/session.hpp"

namespace quelt_lib::mobile {

// Largest message a phone may send (its biggest is a 2 MiB save); a larger one ends the session.
inline constexpr size_t kMaxPhoneMessage = size_t{32} << 20;
// Before its hello a LAN phone sends only small messages; a larger one ends the session.
inline constexpr size_t kMaxHelloMessage = size_t{64} << 10;
// Connections of one gateway that have not said hello yet; one more drops the oldest.
inline constexpr size_t kMaxUnauthenticated = 16;
// The request head: at most this many bytes (431 beyond), within this time.
inline constexpr size_t kMaxRequestHead = size_t{16} << 10;
inline constexpr std::chrono::milliseconds kRequestHeadTime{5000};

struct GatewayOptions {
  std::string bindAddress = "0.0.0.0";  // every interface: phones are on the LAN
  SessionOptions session;
};

// Binds, then accepts while the generation is `generation` (looked at every 150 ms at the latest).
// A bind failure is one line on standard error and the end; running out of descriptors or memory
// only pauses accepting.
void run_mobile_gateway_listener(const GatewayHandles& handles, uint64_t generation, uint16_t port,
                                 const GatewayOptions& options = {});

// One accepted connection, from the first byte to the close: its request head (431 when too
// large), then the page, a refused upgrade (403) or a phone session.
void mobile_connection(const GatewayHandles& handles, const Generation& generationCounter, uint64_t startGeneration,
                       core::UniqueFd socket, const SessionOptions& session = {});

// The head asks for a WebSocket: `Upgrade` names websocket and `Connection` upgrade (token lists,
// any case, over repeated fields).
bool asks_for_websocket(const core::http::RequestHead& head);

// An upgrade's `Origin` that may open a phone socket: none (a native client), or an http(s) origin
// whose host is a loopback or private-network address, localhost or a `.local` name (the phone
// page of this desktop or another on the LAN). Anything else, `null` included, is refused.
bool origin_allowed(const std::string* origin);

// Answers one request with the phone page: `mobile.html` of the data folder (read anew each time)
// when it can be read, else the built-in page.
void serve_mobile_page(core::UniqueFd socket);

// The built-in page.
const std::string& builtin_mobile_page();

}  // namespace quelt_lib::mobile
