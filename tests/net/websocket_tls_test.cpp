// wss:// against the test relay's TLS front, certified for "localhost" by a throw-away CA: the
// chain and the host name are checked, the name goes out as SNI, and messages pass both ways.
#include <gtest/gtest.h>

#include "net/websocket.hpp"
#include "support/test_relay.hpp"

namespace ws = quelt_lib::net::ws;
using namespace std::chrono_literals;

namespace {

// The name is fixed, while the CA path comes from the relay, so the options fit only the relay
// passed in.
ws::ConnectOptions with_ca(const quelt_test::TestRelay& relay) {
  ws::ConnectOptions options;
  options.name = "tls-test";
  options.extraCaFile = relay.ca_file();
  return options;
}

// Waits for the next message through at most 100 reads of 50 ms, about 5 s. Only a timeout is
// retried; another status, such as a closed connection, returns "" at once, so the caller's
// comparison fails without sitting out the wait.
std::string next_text(ws::Connection& c) {
  for (int i = 0; i < 100; ++i) {
    ws::ReadResult got = c.read(50ms);
    if (got.status == ws::ReadStatus::Message) return got.message.data;
    if (got.status != ws::ReadStatus::TimedOut) return "";
  }
  return "";
}

}  // namespace

TEST(WebSocketTls, TrustedChainAndMatchingNameCarryMessagesAndSendTheName) {
  quelt_test::TestRelay relay({.tls = true});
  quelt_test::RelayEcho echo(relay.url(), "room-1");
  // The host has to be registered before the guest joins, since the test expects peer-online
  // straight after registered.
  ASSERT_TRUE(relay.wait_registrations("host", 1));
  auto opened = ws::connect("wss://localhost:" + std::to_string(relay.tls_port()) + "/", with_ca(relay));
  ASSERT_TRUE(opened) << opened.error();
  ws::Connection& phone = **opened;
  ASSERT_TRUE(phone.send_text(R"({"type":"register","role":"guest","room":"room-1","token":"t"})"));
  EXPECT_EQ(next_text(phone), R"({"type":"registered"})");
  EXPECT_EQ(next_text(phone), R"({"type":"peer-online"})");
  // Larger than one TLS record, so a message spans several.
  const std::string big(100'000, 'x');
  ASSERT_TRUE(phone.send_text(big));
  EXPECT_EQ(next_text(phone), big);
  EXPECT_EQ(relay.last_server_name(), "localhost");
  phone.close();
  // Reads on after close() until Closed is reported, bounded at 100 reads so a peer that stays
  // silent cannot hang the test.
  for (int i = 0; i < 100 && phone.read(50ms).status != ws::ReadStatus::Closed; ++i) {
  }
}

TEST(WebSocketTls, UntrustedChainOrOtherNameIsRefusedAndNothingIsSent) {
  quelt_test::TestRelay relay({.tls = true});
  struct Case {
    const char* name;
    std::string url;
    bool addCa;
  };
  const std::string port = std::to_string(relay.tls_port());
  // Each case breaks one check only: the first has the right name but no CA for the chain, the
  // second has the CA but a host other than localhost.
  const Case cases[] = {
      {"no CA but the system's", "wss://localhost:" + port + "/", false},
      {"address not in the certificate", "wss://127.0.0.1:" + port + "/", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ws::ConnectOptions options = c.addCa ? with_ca(relay) : ws::ConnectOptions{};
    auto opened = ws::connect(c.url, options);
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().find("TLS"), std::string::npos) << opened.error();
  }
  // Both refusals happen during the TLS handshake, so no HTTP upgrade and no frame may have
  // reached the relay.
  EXPECT_EQ(relay.upgrade_attempts(), 0);
  EXPECT_TRUE(relay.frames().empty());
}

TEST(WebSocketTls, AnUnreadableCaFileFailsTheConnect) {
  ws::ConnectOptions options;
  options.extraCaFile = "/nonexistent/ca.pem";
  // The error has to mention the certificate (证书), which tells a failed CA load from a failed
  // connection to port 1.
  auto opened = ws::connect("wss://localhost:1/", options);
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().find("证书"), std::string::npos) << opened.error();
}
