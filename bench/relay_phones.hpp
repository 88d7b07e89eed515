// The phones of the relay benches: one joined to a room of the relay stand-in, and one past its
// hello in the room of the desktop's host link. Any failure ends the bench.
#pragma once

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "mobile/creds.hpp"
#include "mobile/published.hpp"
#include "mobile/relay_link.hpp"
#include "support/test_relay.hpp"

namespace quelt_bench {

inline std::unique_ptr<quelt_test::RelayPhone> joined(const quelt_test::TestRelay& relay, const std::string& room) {
  auto phone = quelt_test::RelayPhone::connect(relay.url(), room);
  if (!phone) std::exit(1);
  phone->next_containing("peer-online", std::chrono::seconds(2));
  return phone;
}

// Starts the desktop's relay links on `handles` and pairs a phone with them.
inline std::unique_ptr<quelt_test::RelayPhone> desktop_phone(const quelt_test::TestRelay& relay,
                                                             const quelt_lib::mobile::GatewayHandles& handles) {
  const std::string token = quelt_lib::mobile::mobile_token(), room = quelt_lib::mobile::mobile_room();
  quelt_lib::mobile::start_relay_links(handles, relay.url());
  if (!relay.wait_registrations("host", 1)) std::exit(1);
  auto phone = joined(relay, room);
  phone->send(R"({"type":"hello","token":")" + token + "\"}");
  if (phone->next_containing("\"queues\"", std::chrono::seconds(5)).empty()) std::exit(1);
  return phone;
}

}  // namespace quelt_bench
