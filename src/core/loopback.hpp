// TCP on 127.0.0.1 with plain sockets: connecting within a time limit, and probing a port. Only
// the C library is needed, so the relay modes can use it.
#pragma once

#include <chrono>
#include <cstdint>

#include "core/fd.hpp"
#include "core/result.hpp"

namespace quelt_lib::core {

inline constexpr const char* kTimedOut = "timed out";

// Waits until `fd` is ready for the poll `events`; kTimedOut once `deadline` has passed.
Status wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline);

// A non-blocking, close-on-exec socket connected to 127.0.0.1:`port` by `deadline`; fails with
// the OS error text or "timed out".
Result<UniqueFd> connect_loopback(uint16_t port, std::chrono::steady_clock::time_point deadline);

// A close-on-exec socket bound to a free port of 127.0.0.1, not listening yet: a port that refuses
// for as long as it is held, or a listener once listen() is called. Sets `port`.
Result<UniqueFd> bind_free_loopback_port(uint16_t& port);

// Something on 127.0.0.1:`port` accepts a connection within `limit`.
bool loopback_port_answers(uint16_t port, std::chrono::milliseconds limit);

// A listener could bind 127.0.0.1:`port` now, as our servers bind (SO_REUSEADDR: a port whose
// last connection lingers in TIME_WAIT counts as free).
bool loopback_port_bindable(uint16_t port);

}  // namespace quelt_lib::core
