// A free loopback port for a test's own server.
#pragma once

#include <cstdint>

#include "core/fd.hpp"
#include "core/result.hpp"

namespace quelt_test {

// Like core's bind_free_loopback_port, but never next to the app's own fixed ports (the hook,
// image service and phone gateway defaults near 45913, the DevTools ports near 49813): the app
// refuses those as a tunnel target, so a test server drawn onto one would be refused as its own.
quelt_lib::core::Result<quelt_lib::core::UniqueFd> bind_test_port(uint16_t& port);

}  // namespace quelt_test
