// Plain TCP on 127.0.0.1: the port probes the start-up uses and the connect that the relay client
// builds on.
#include "core/loopback.hpp"

#include <gtest/gtest.h>

#include "support/loopback_server.hpp"

namespace {

using namespace quelt_lib::core;
using namespace std::chrono_literals;

// A port that nothing holds, as far as one can tell without racing anyone for it.
uint16_t free_port() {
  for (uint16_t port = 47000; port < 47100; ++port) {
    if (loopback_port_bindable(port) && !loopback_port_answers(port, 1s)) return port;
  }
  return 0;
}

TEST(Loopback, ProbesTellListeningTakenAndFreePortsApart) {
  quelt_test::LoopbackServer listening;
  quelt_test::ClosedPort taken;  // bound, not listening: refuses and cannot be bound
  const uint16_t free = free_port();
  ASSERT_NE(free, 0);
  struct Case {
    const char* what;
    uint16_t port;
    bool answers;
    bool bindable;
  };
  const Case cases[] = {
      {"listening", listening.port(), true, false},
      {"taken", taken.port(), false, false},
      {"free", free, false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(loopback_port_answers(c.port, 2s), c.answers) << c.what;
    EXPECT_EQ(loopback_port_bindable(c.port), c.bindable) << c.what;
  }
}

TEST(Loopback, ConnectFailsWithTheOsText) {
  quelt_test::ClosedPort refused;
  auto sock = connect_loopback(refused.port(), std::chrono::steady_clock::now() + 2s);
  ASSERT_FALSE(sock.ok());
  EXPECT_EQ(sock.error(), "Connection refused (os error 111)");

  quelt_test::LoopbackServer server;
  auto open = connect_loopback(server.port(), std::chrono::steady_clock::now() + 2s);
  ASSERT_TRUE(open.ok()) << open.error();
  EXPECT_TRUE(open->open());
}

}  // namespace
