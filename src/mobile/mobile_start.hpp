// Starting the phone gateway and its relay. Stopping is moving a generation of MobileState on;
// the loops that a start began watch the value it noted.
#pragma once

#include <string>

namespace quelt_lib::platform {
class App;
}

namespace quelt_lib::mobile {

// The LAN listener on `mobilePort`, serving until the gateway generation changes. Does not look at
// `mobileEnabled`: its callers do. Errors are handled inside.
void start_mobile_gateway(platform::App& app);

// Where later starts listen: every interface unless a test backend keeps the gateway on
// loopback ("127.0.0.1").
void set_gateway_bind_address(std::string address);

// The relay threads on the trimmed `mobileRelayUrl`, running until the relay generation changes.
// Does not look at `mobileRelayEnabled`: its callers do.
void start_mobile_relay(platform::App& app);

}  // namespace quelt_lib::mobile
