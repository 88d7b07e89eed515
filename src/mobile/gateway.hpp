// The LAN side of the phone gateway: one TCP port serving the phone page to a browser and turning
// WebSocket upgrades (on any path) into phone sessions, one thread per connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/fd.hpp"
#include "mobile/mobile_state.hpp"
#include "mobile/published.hpp"
#include "mobile/session.hpp"

namespace quelt_lib::mobile {

// Largest message a phone may send (its biggest is a 2 MiB save); a larger one ends the session.
inline constexpr size_t kMaxPhoneMessage = size_t{32} << 20;

struct GatewayOptions {
  std::string bindAddress = "0.0.0.0";  // every interface: phones are on the LAN
  SessionOptions session;
};

// Binds, then accepts while the generation is `generation` (looked at every 150 ms at the latest).
// A bind failure is one line on standard error and the end.
void run_mobile_gateway_listener(const GatewayHandles& handles, uint64_t generation, uint16_t port,
                                 const GatewayOptions& options = {});

// One accepted connection, from the first byte to the close: a page request or a phone session.
void mobile_connection(const GatewayHandles& handles, const Generation& generationCounter, uint64_t startGeneration,
                       core::UniqueFd socket, const SessionOptions& session = {});

// Answers one request with the phone page: `mobile.html` of the data folder (read anew each time)
// when it can be read, else the built-in page.
void serve_mobile_page(core::UniqueFd socket);

// The built-in page.
const std::string& builtin_mobile_page();

}  // namespace quelt_lib::mobile
