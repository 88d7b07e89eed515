// The gateway end to end on a free loopback port: the page (built-in and override, byte for
// byte), what counts as an upgrade and which origins may ask, the cap on connections without a
// hello, running out of descriptors, and two phones that see one publication alike and are both
// dropped by unbinding.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <fstream>
#include <thread>

#include "core/fd_io.hpp"
#include "core/fs.hpp"
#include "core/ids.hpp"
#include "core/loopback.hpp"
#include "mobile/commands.hpp"
#include "mobile/frames.hpp"
#include "phone_link.hpp"
#include "state/state_registry.hpp"
#include "support/command_body.hpp"
#include "support/temp_home.hpp"
#include "support/test_ports.hpp"

using namespace quelt_lib::mobile;
using namespace std::chrono_literals;
using quelt_test::next_text;

namespace {

class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    forget_mobile_creds();
    auto bound = quelt_test::bind_test_port(port);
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
    return "HTTP/1.1 200 OK\r\nServer: Quelt\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) +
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

// The built page is one file: its one script is inline and admitted by its digest alone, so
// markup that reaches the page can run nothing, and nothing is fetched from anywhere.
TEST(BuiltinMobilePage, IsOneSelfContainedFileWhosePolicyAdmitsOnlyItsOwnScript) {
  const std::string& page = builtin_mobile_page();
  EXPECT_NE(page.find("<html lang=\"zh-CN\">"), std::string::npos);
  EXPECT_NE(page.find("<title>QUELT 移动端网关</title>"), std::string::npos);
  const std::string open = "<script type=\"module\">";
  const size_t start = page.find(open);
  ASSERT_NE(start, std::string::npos);
  const size_t end = page.find("</script>", start);
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(page.find("</script", end + 1), std::string::npos) << "a second script";
  const std::string script = page.substr(start + open.size(), end - start - open.size());
  const std::string policy = "script-src 'sha256-" + quelt_lib::core::base64_encode(quelt_lib::core::sha256_raw(script)) + "';";
  EXPECT_NE(page.find(policy), std::string::npos);
  EXPECT_NE(page.find("default-src 'none'"), std::string::npos);
  const std::string outside = page.substr(0, start) + page.substr(end);
  for (const char* reference : {"<script", " src=", " href=", "<link", "@import", "url(http"}) {
    EXPECT_EQ(outside.find(reference), std::string::npos) << reference;
  }
}

// The page takes many writes; the browser going away between them fails the answer and nothing
// else (a test binary does not ignore SIGPIPE, so this one would end).
TEST(BuiltinMobilePage, ABrowserLeavingHalfwayThroughThePageEndsThatAnswerOnly) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  quelt_lib::core::UniqueFd gateway(ends[0]);
  quelt_lib::core::UniqueFd browser(ends[1]);
  const int small = 4096;
  ::setsockopt(gateway.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  const std::string request = "GET / HTTP/1.1\r\n\r\n";
  ASSERT_EQ(::send(browser.get(), request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  std::thread answer([&] { serve_mobile_page(std::move(gateway)); });
  char first = 0;
  ASSERT_EQ(::recv(browser.get(), &first, 1, 0), 1);
  std::this_thread::sleep_for(50ms);  // the page is now stuck on the full buffer
  browser.reset();
  answer.join();
}

// A browser's head arriving in two pieces, cut after every byte, is still an upgrade.
TEST_F(GatewayTest, AHeadSplitAtAnyByteStillUpgrades) {
  const std::string head = quelt_test::upgrade_request(
      "/ws?k=v", "User-Agent: Mozilla/5.0 (Linux; Android 14)\r\nCache-Control: no-cache\r\n");
  for (size_t cut = 1; cut < head.size(); ++cut) {
    SCOPED_TRACE(cut);
    quelt_test::RawPeer peer = quelt_test::RawPeer::connect(port);
    peer.write(head.substr(0, cut));
    std::this_thread::sleep_for(1ms);  // the first piece is read on its own
    peer.write(head.substr(cut));
    const std::string answer = peer.read_head();
    ASSERT_EQ(answer.rfind("HTTP/1.1 101", 0), 0u) << answer.substr(0, 40);
  }
}

TEST_F(GatewayTest, WhatCountsAsAnUpgradeAndWhatEachAnswerSays) {
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  };
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  const auto with = [&](const std::string& fields) { return "GET /x HTTP/1.1\r\nHost: a\r\n" + fields + key + "\r\n"; };
  const Case cases[] = {
      {"as browsers write it", quelt_test::upgrade_request("/"), "101"},
      {"any case", with("UPGRADE: WebSocket\r\nconnection: UPGRADE\r\n"), "101"},
      {"no blank", with("Upgrade:websocket\r\nConnection:Upgrade\r\n"), "101"},
      {"blanks and tabs", with("Upgrade: \t websocket \r\nConnection:  Upgrade\t\r\n"), "101"},
      {"connection as a list", with("Upgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"), "101"},
      {"connection over two fields", with("Upgrade: websocket\r\nConnection: keep-alive\r\nConnection: upgrade\r\n"),
       "101"},
      {"a long query", quelt_test::upgrade_request("/?" + std::string(1500, 'q')), "101"},
      {"past the first kilobyte", with("X-Pad: " + std::string(1100, 'p') + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"),
       "101"},
      {"upgrade named inside a value", with("X-Note: upgrade: websocket\r\nConnection: Upgrade\r\n"), "200"},
      {"no connection upgrade", with("Upgrade: websocket\r\nConnection: keep-alive\r\n"), "200"},
      {"a plain request", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", "200"},
      {"a head over 16 KiB", with("X-Pad: " + std::string(17 * 1024, 'p') + "\r\n"), "431"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quelt_test::RawPeer peer = quelt_test::RawPeer::connect(port);
    try {
      peer.write(c.request);
    } catch (const std::runtime_error&) {
      // the gateway answered 431 and closed before taking it all
    }
    const std::string answer = peer.read_head();
    EXPECT_EQ(answer.rfind(std::string("HTTP/1.1 ") + c.status, 0), 0u) << answer.substr(0, 40);
    EXPECT_NE(answer.find("\r\nServer: Quelt\r\n"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("Beast"), std::string::npos) << answer;
  }
}

// A web page the user opens elsewhere must not reach the phone socket; the phone page, served by
// this desktop or another one on the LAN, and native clients may.
TEST_F(GatewayTest, TheUpgradeAdmitsNoOriginOrOneOnTheLocalNetworkOnly) {
  struct Case {
    const char* origin;  // nullptr: none sent
    bool admitted;
  };
  const std::string own = "http://127.0.0.1:" + std::to_string(port);
  const Case cases[] = {
      {nullptr, true},
      {own.c_str(), true},
      {"http://localhost:45913", true},
      {"http://[::1]:45913", true},
      {"http://192.168.1.20:45913", true},
      {"http://10.0.0.7:45913", true},
      {"http://172.20.3.4", true},
      {"http://169.254.10.1:45913", true},
      {"http://[fe80::1]:45913", true},
      {"http://[fd12:3456::9]:45913", true},
      {"http://Studio-Mac.local:45913", true},
      {"https://example.com", false},
      {"http://8.8.8.8:45913", false},
      {"http://172.32.0.1", false},
      {"http://192.168.1.20.example.com", false},
      {"http://evil.local.example.com", false},
      {"http://[2001:db8::1]", false},
      {"null", false},
      {"file://", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin ? c.origin : "(none)");
    quelt_test::RawPeer peer = quelt_test::RawPeer::connect(port);
    peer.write(quelt_test::upgrade_request("/", c.origin ? std::string("Origin: ") + c.origin + "\r\n" : std::string()));
    const std::string answer = peer.read_head();
    EXPECT_EQ(answer.rfind(c.admitted ? "HTTP/1.1 101" : "HTTP/1.1 403", 0), 0u) << answer.substr(0, 40);
  }
}

// Sockets that never say hello cannot pile up: the seventeenth drops the oldest, and a phone that
// has said hello no longer counts.
TEST_F(GatewayTest, AtMostSixteenConnectionsWaitForHelloAndTheOldestGoes) {
  const auto upgraded = [&] {
    auto peer = std::make_unique<quelt_test::RawPeer>(quelt_test::RawPeer::connect(port));
    peer->write(quelt_test::upgrade_request("/"));
    EXPECT_EQ(peer->read_head().rfind("HTTP/1.1 101", 0), 0u);
    return peer;
  };
  std::vector<std::unique_ptr<quelt_test::RawPeer>> peers;
  for (size_t i = 0; i < kMaxUnauthenticated + 1; ++i) peers.push_back(upgraded());
  EXPECT_TRUE(peers[0]->sees_end(2s));
  peers[1]->write(quelt_test::frame(0x1, quelt_test::hello(mobile_token())));
  auto ok = peers[1]->read_data_or_close();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->payload, ok_frame("hello"));
  for (int answers = 0; answers < 2; ++answers) ASSERT_TRUE(peers[1]->read_data_or_close());  // sessions, queues

  peers.push_back(upgraded());  // 2 … 17 wait: sixteen again
  peers.push_back(upgraded());
  EXPECT_TRUE(peers[2]->sees_end(2s));
  for (size_t i : {size_t{1}, size_t{3}, peers.size() - 1}) {
    SCOPED_TRACE(i);
    peers[i]->write(quelt_test::frame(0x1, R"({"type":"ping"})"));
    auto pong = peers[i]->read_data_or_close();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->payload, pong_frame());
  }
}

// With no descriptor left the listener waits and accepts again; afterwards a phone pairs as usual.
// The test process shares the limit: its own sockets are made before the limit drops, which leaves
// room for two connections of the flood (a socket and the gateway's entry for it each).
TEST_F(GatewayTest, RunningOutOfDescriptorsPausesTheListenerAndAPhonePairsAfterwards) {
  {
    // The sanitizers' first look at a type needs a descriptor: the path is walked once before.
    auto warm = quelt_test::connect_phone(port);
    ASSERT_TRUE(warm);
    ASSERT_TRUE(warm->send_text(quelt_test::hello(mobile_token())));
    EXPECT_EQ(next_text(*warm), ok_frame("hello"));
  }
  std::this_thread::sleep_for(300ms);
  std::vector<quelt_lib::core::UniqueFd> flood;
  for (int i = 0; i < 8; ++i) flood.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int lowestFree;
  {
    quelt_lib::core::UniqueFd probe(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(probe.open());
    lowestFree = probe.get();
  }
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(lowestFree + 4);  // every descriptor below lowestFree is taken
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int connected = 0;
  for (auto& fd : flood) connected += ::connect(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  std::this_thread::sleep_for(500ms);  // accept fails with EMFILE meanwhile
  const bool raised = quelt_lib::core::raise_open_file_limit();
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(connected, 8);
  EXPECT_TRUE(raised);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  flood.clear();

  auto phone = quelt_test::connect_phone(port);
  ASSERT_TRUE(phone);
  ASSERT_TRUE(phone->send_text(quelt_test::hello(mobile_token())));
  EXPECT_EQ(next_text(*phone), ok_frame("hello"));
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
