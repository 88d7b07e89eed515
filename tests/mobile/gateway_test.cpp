// The gateway end to end on a free loopback port: the page (built-in and override, byte for
// byte), what counts as an upgrade, and two phones that see one publication alike and are both
// dropped by unbinding.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <fstream>
#include <thread>

#include "core/fs.hpp"
#include "core/loopback.hpp"
#include "mobile/commands.hpp"
#include "mobile/frames.hpp"
#include "phone_link.hpp"
#include "state/state_registry.hpp"
#include "support/command_body.hpp"
#include "support/temp_home.hpp"

using namespace quelt_lib::mobile;
using namespace std::chrono_literals;
using quelt_test::next_text;

namespace {

class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    forget_mobile_creds();
    auto bound = quelt_lib::core::bind_free_loopback_port(port);
    ASSERT_TRUE(bound.ok());
    bound->reset();  // freed for the gateway to bind
    GatewayOptions options;
    options.bindAddress = "127.0.0.1";
    listener = std::thread([this, options] { run_mobile_gateway_listener(handles, 0, port, options); });
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!quelt_lib::core::loopback_port_answers(port, 100ms) && std::chrono::steady_clock::now() < deadline) {
    }
  }
  void TearDown() override {
    handles.mobile->gatewayGen->fetch_add(1);
    listener.join();
    forget_mobile_creds();
  }

  // What the gateway answers to `request`, up to its close.
  std::string exchange(const std::string& request) {
    quelt_test::RawPeer peer = quelt_test::RawPeer::connect(port);
    peer.write(request);
    std::string got;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(peer.fd(), buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  }

  static std::string page_answer(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }

  quelt_test::TempHome home;
  GatewayHandles handles{std::make_shared<MobileState>(), nullptr, nullptr};
  uint16_t port = 0;
  std::thread listener;
};

}  // namespace

TEST_F(GatewayTest, EveryPlainRequestGetsThePageAndTheOverrideIsReadEachTime) {
  EXPECT_EQ(exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), page_answer(builtin_mobile_page()));
  EXPECT_EQ(exchange("POST /favicon.ico HTTP/1.1\r\nContent-Length: 0\r\n\r\n"), page_answer(builtin_mobile_page()));
  const std::string override = std::string("<p>mine</p>\xff\xfe", 13);
  std::filesystem::create_directories(quelt_lib::core::app_data_dir());
  std::ofstream(quelt_lib::core::app_data_dir() / "mobile.html", std::ios::binary) << override;
  EXPECT_EQ(exchange("GET / HTTP/1.1\r\n\r\n"), page_answer(override));
}

TEST_F(GatewayTest, OnlyTheExactUpgradeHeaderInTheFirstKilobyteBecomesAWebSocket) {
  struct Case {
    const char* name;
    std::string request;
    bool upgrade;
  };
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  const Case cases[] = {
      {"as browsers write it", quelt_test::upgrade_request("/"), true},
      {"any case", "GET /x HTTP/1.1\r\nHost: a\r\nUPGRADE: WebSocket\r\nConnection: Upgrade\r\n" + key + "\r\n", true},
      {"no blank", "GET / HTTP/1.1\r\nHost: a\r\nUpgrade:websocket\r\nConnection: Upgrade\r\n" + key + "\r\n", false},
      {"two blanks", "GET / HTTP/1.1\r\nHost: a\r\nUpgrade:  websocket\r\nConnection: Upgrade\r\n" + key + "\r\n", false},
      {"beyond 1024 bytes",
       "GET / HTTP/1.1\r\nX-Pad: " + std::string(1100, 'p') + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + key +
           "\r\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quelt_test::RawPeer peer = quelt_test::RawPeer::connect(port);
    peer.write(c.request);
    const std::string answer = peer.read_head();
    EXPECT_EQ(answer.rfind(c.upgrade ? "HTTP/1.1 101" : "HTTP/1.1 200 OK", 0), 0u) << answer.substr(0, 40);
  }
}

TEST_F(GatewayTest, TwoPhonesSeeOnePublicationAlikeAndUnbindingDropsBoth) {
  const std::string token = mobile_token();
  auto first = quelt_test::connect_phone(port);
  auto second = quelt_test::connect_phone(port);
  ASSERT_TRUE(first && second);
  for (auto* phone : {first.get(), second.get()}) {
    ASSERT_TRUE(phone->send_text(quelt_test::hello(token)));
    EXPECT_EQ(next_text(*phone), ok_frame("hello"));
    next_text(*phone);
    next_text(*phone);
    ASSERT_TRUE(phone->send_text(R"({"type":"list"})"));
    EXPECT_EQ(next_text(*phone), R"({"engineering":{},"fsEnabled":false,"projects":[],"tabs":[],"type":"sessions"})");
    EXPECT_EQ(next_text(*phone), R"({"queues":{},"type":"queues"})");
  }
  install_mobile_commands();
  quelt_lib::StateRegistry registry;
  ASSERT_TRUE(registry.manage(handles.mobile));
  const auto published = quelt_test::call_body(
      "mobile_publish_sessions",
      R"({"sessions":[{"tabId":"t1","sessionId":"s1","projectPath":"/p","title":"标题","status":"working","model":"m"}]})",
      registry);
  ASSERT_TRUE(published) << published.error();
  const std::string one = next_text(*first), other = next_text(*second);
  EXPECT_EQ(one, other);
  EXPECT_NE(one.find(R"("tabs":[{"model":"m","projectPath":"/p","sessionId":"s1","status":"working","tabId":"t1","title":"标题","worktreeBranch":"","worktreePath":""}])"),
            std::string::npos)
      << one;

  ASSERT_TRUE(quelt_test::call_body("mobile_unbind", "{}", registry));
  EXPECT_TRUE(quelt_test::ended(*first, 2s));
  EXPECT_TRUE(quelt_test::ended(*second, 2s));
  EXPECT_NE(mobile_token(), token);
}

TEST_F(GatewayTest, AMovedGenerationClosesTheListener) {
  handles.mobile->gatewayGen->fetch_add(1);
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (quelt_lib::core::loopback_port_answers(port, 50ms) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(quelt_lib::core::loopback_port_answers(port, 50ms));
}
