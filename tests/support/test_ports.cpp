#include "support/test_ports.hpp"

#include "core/loopback.hpp"

namespace quelt_test {

namespace {

bool app_fixed_port(uint16_t port) { return (port >= 45900 && port < 46000) || (port >= 49800 && port < 49900); }

}  // namespace

quelt_lib::core::Result<quelt_lib::core::UniqueFd> bind_test_port(uint16_t& port) {
  auto bound = quelt_lib::core::bind_free_loopback_port(port);
  // The port held while the next is drawn, so each try gets another.
  for (int tries = 0; bound && app_fixed_port(port) && tries < 16; ++tries) {
    bound = quelt_lib::core::bind_free_loopback_port(port);
  }
  return bound;
}

}  // namespace quelt_test
