// The link over net's WebSocket client against a relay the test plays by hand: the URL, the
// registration, answers, "error" and drops with the pause before the next try, a relayed
// request end to end, and a new generation ending session and workers.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/scripted_http.hpp"
#include "support/ws_echo.hpp"
#include "tunnel/tunnel_start.hpp"
#include "tunnel/tunnel_status.hpp"
#include "tunnel_fixture.hpp"

namespace quelt_lib::tunnel {
namespace {

using quelt_test::eventually;

namespace ws = net::ws;
using quelt_test::TunnelTest;
using quelt_test::WsServer;
using ms = std::chrono::milliseconds;

// Reads in slices of 50 ms so that the whole wait stays near the limit. Any status other than
// Message or TimedOut ends it at once, so an empty result means either silence up to the limit or
// a link that can give no more.
std::optional<ws::Message> next_message(ws::Connection& c, ms limit = ms(5000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    ws::ReadResult r = c.read(ms(50));
    if (r.status == ws::ReadStatus::Message) return r.message;
    if (r.status != ws::ReadStatus::TimedOut) return std::nullopt;
  }
  return std::nullopt;
}

// The relay belongs to the derived fixture, so it comes up after the base's application and state
// and goes down before them.
class Link : public quelt_test::LinkTest {
 protected:
  // In this mode the test takes each connection with next() and sends the relay's answers itself,
  // so nothing is answered unless a test does it.
  WsServer relay{WsServer::Mode::Hand};
};

TEST_F(Link, StartsOnTheTrimmedRelayUrlAndRegistersEveryMapping) {
  // The setting ends in three slashes with blanks on both sides; the single slash in the target
  // checked below shows that both were trimmed before the tunnel path was added.
  settings().mobileRelayUrl = "  " + relay.url("/") + "//  ";
  settings().tunnelMappings = {{"1", "web", 3000, true}, {"2", "old", 3001, false}};
  start_tunnel_link_with(*app, *state);
  auto c = relay.next();
  ASSERT_TRUE(c);
  EXPECT_TRUE(link_running());
  EXPECT_EQ(relay.targets(), std::vector<std::string>{"/__quelt_tunnel__"});
  auto reg = next_message(*c);
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->kind, ws::Kind::Text);
  // Comparing parsed JSON leaves the order of keys open but not the order of the tunnels. The
  // disabled mapping is listed too, with its flag, and no local port is sent.
  EXPECT_EQ(nlohmann::json::parse(reg->data),
            nlohmann::json::parse(R"({"type":"tunnel-register","secret":"s3cret","room":"room-1","token":"token-1",)"
                                R"("tunnels":[{"sub":"web","enabled":true},{"sub":"old","enabled":false}]})"));

  ASSERT_TRUE(c->send_text(R"({"type":"tunnel-registered","active":["web"],"conflicts":[]})"));
  // The link handles the answer on its own thread, hence the wait.
  ASSERT_TRUE(eventually([&] { return state->online->load(); }));
  EXPECT_EQ(state->active->value, std::vector<std::string>{"web"});

  // A restart ends the session: the relay sees the link close, and a new one registers.
  restart_tunnel_link(*app, *state, true);
  // Checked without waiting: the restart must clear the flag before it returns. The new session
  // cannot set it again here, because the test leaves the second registration unanswered.
  EXPECT_FALSE(state->online->load());
  auto again = relay.next();
  ASSERT_TRUE(again);
  ASSERT_TRUE(next_message(*again));
  EXPECT_FALSE(next_message(*c, ms(2000))) << "the old session closed";
}

TEST_F(Link, ErrorsAndDropsPauseThreeSecondsBeforeTheNextTry) {
  const std::string url = relay.url(kTunnelPath);
  std::atomic<int> pauses{0};
  const uint64_t g = state->generation->load();
  std::thread link([&] {
    // The callback takes the place of the real sleep, so a pause of three seconds costs the test
    // no time and can be counted in steps.
    run_tunnel_link(*app, url, TunnelLinkMembers::of(*state), g, [&](ms step) {
      EXPECT_EQ(step, ms(100));
      ++pauses;
    });
  });
  auto first = relay.next();
  ASSERT_TRUE(first);
  ASSERT_TRUE(next_message(*first));
  ASSERT_TRUE(first->send_text(R"({"type":"tunnel-registered","active":[]})"));
  ASSERT_TRUE(eventually([&] { return state->online->load(); }));
  ASSERT_TRUE(first->send_text(R"({"type":"error"})"));
  auto second = relay.next();
  ASSERT_TRUE(second);
  // The count is exact because the link finishes its pause before it connects again: 30 steps of
  // 100 ms make 3000 ms.
  EXPECT_EQ(pauses.load(), 30) << "30 steps of 100 ms between the sessions";
  EXPECT_FALSE(state->online->load());

  ASSERT_TRUE(next_message(*second));
  // This session ends before its registration was answered, and the pause is still the full 30
  // steps, 60 in total.
  second->close();  // the relay drops the link
  auto third = relay.next();
  ASSERT_TRUE(third);
  EXPECT_EQ(pauses.load(), 60);

  // The link was started under g; once the counter reads g + 1 it returns, so the join ends and no
  // fourth connection is made.
  state->generation->fetch_add(1);
  link.join();
  EXPECT_EQ(relay.accepted(), 3u);
}

TEST_F(Link, AFailedConnectionIsRetriedWhileTheGenerationHolds) {
  // A plain HTTP answer instead of the upgrade makes the WebSocket handshake fail on every try.
  quelt_test::ScriptedHttpServer notARelay({{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"}});
  std::atomic<int> pauses{0};
  const uint64_t g = state->generation->load();
  std::thread link([&] {
    run_tunnel_link(*app, "ws://127.0.0.1:" + std::to_string(notARelay.port()) + kTunnelPath,
                    TunnelLinkMembers::of(*state), g, [&](ms) {
                      // 30 steps follow the first failure and 15 more the second, so the
                      // generation moves in the middle of a pause. The link must stop there: 45
                      // steps and two connections, with no third try.
                      if (++pauses == 45) state->generation->fetch_add(1);
                    });
  });
  link.join();
  EXPECT_EQ(pauses.load(), 45) << "the generation is checked before every step";
  EXPECT_EQ(notARelay.connections(), 2u);
  // The current generation is passed, so the false comes from the failed handshake and not from an
  // outdated generation.
  EXPECT_FALSE(run_tunnel_relay_client(*app, "ws://127.0.0.1:" + std::to_string(notARelay.port()) + "/",
                                       TunnelLinkMembers::of(*state), state->generation->load()));
}

TEST_F(Link, RelaysARequestEndToEndAndANewGenerationEndsItWithoutAFinalFrame) {
  quelt_test::ScriptedHttpServer local({{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}});
  // Without a Content-Length this body ends only with its connection, so the stream is still open
  // after "start", and the next piece is due three seconds later.
  quelt_test::ScriptedHttpServer slow({{"HTTP/1.1 200 OK\r\n\r\nstart"}, {"never seen", ms(3000)}},
                                      quelt_test::ScriptedHttpServer::After::Hold);
  settings().tunnelMappings = {{"1", "web", local.port(), true}, {"2", "slow", slow.port(), true}};
  settings().mobileRelayUrl = relay.url("");
  start_tunnel_link_with(*app, *state);
  auto c = relay.next();
  ASSERT_TRUE(c);
  ASSERT_TRUE(next_message(*c));

  // The relay picks the stream id, and each answering frame must carry it. The head names no
  // method, and the local server still sees a GET.
  ASSERT_TRUE(c->send_binary(tunnel_frame(REQ_HEAD, 11, R"({"sub":"web","url":"/page"})")));
  std::vector<uint8_t> kinds;
  std::string body;
  // The empty check has to come first, since back() on an empty vector is undefined.
  while (kinds.empty() || kinds.back() != RESP_END) {
    auto m = next_message(*c);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->kind, ws::Kind::Binary);
    auto f = read_tunnel_frame(m->data);
    EXPECT_EQ(f->id, 11u);
    kinds.push_back(f->kind);
    if (f->kind == RESP_BODY) body += f->payload;
  }
  // This equality also requires the five bytes to arrive in a single RESP_BODY.
  EXPECT_EQ(kinds, (std::vector<uint8_t>{RESP_HEAD, RESP_BODY, RESP_END}));
  EXPECT_EQ(body, "hello");
  EXPECT_TRUE(local.wait_received(0, 1).starts_with("GET /page HTTP/1.1\r\n"));

  ASSERT_TRUE(c->send_binary(tunnel_frame(REQ_HEAD, 12, R"({"sub":"slow"})")));
  auto head = next_message(*c);
  ASSERT_TRUE(head);
  EXPECT_EQ(read_tunnel_frame(head->data)->id, 12u);
  EXPECT_EQ(read_tunnel_frame(head->data)->kind, RESP_HEAD);
  ASSERT_TRUE(next_message(*c));  // "start"
  ASSERT_TRUE(tunnel_set_master_switch(*app, *state, false));
  // The worker lets its local connection go at once, and nothing more reaches the relay.
  EXPECT_EQ(slow.wait_received(0, SIZE_MAX, ms(500)).find("never"), std::string::npos);
  // A RESP_END or RESP_ERROR for stream 12 would be a message and fail here; silence and a closed
  // link both pass.
  EXPECT_FALSE(next_message(*c, ms(500)));
  EXPECT_TRUE(eventually([&] { return !link_running(); }));
}

}  // namespace
}  // namespace quelt_lib::tunnel
