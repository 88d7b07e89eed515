// The link against the test relay: the registration it sees, its answers, "error" and drops with
// the pause before the next try, visitors of its public side reaching a local server, refusals,
// a new generation ending the workers without final frames, and wss:// through the test CA.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/raw_peer.hpp"
#include "support/scripted_http.hpp"
#include "support/test_relay.hpp"
#include "support/ws_echo.hpp"
#include "tunnel/tunnel_start.hpp"
#include "tunnel/tunnel_status.hpp"
#include "tunnel_fixture.hpp"

namespace quelt_lib::tunnel {
namespace {

using quelt_test::eventually;

using quelt_test::RawPeer;
using quelt_test::RelayTunnelEntry;
using quelt_test::ScriptedHttpServer;
using quelt_test::TestRelay;
using quelt_test::TunnelTest;
using ms = std::chrono::milliseconds;

// Everything the relay's public side answers until it closes (or `limit` passes).
std::string read_to_end(int fd, ms limit = ms(5000)) {
  // An empty or partial string is a normal result: the function reports neither timeouts nor
  // errors, and the callers judge by the content.
  std::string out;
  char buffer[4096];
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd waiting{fd, POLLIN, 0};
    // The short poll brings the loop back to the deadline check even when nothing arrives. A poll
    // that fails is treated like one that timed out.
    if (::poll(&waiting, 1, 20) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // Zero is the peer's end and a negative value an error; in both cases what came before is
    // kept.
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

// Plays one visitor on a connection of its own and blocks until the relay closes or the read limit
// passes. The request must end each of its lines with CRLF, because the Host line follows
// directly; a Content-Length is added only when there is a body.
std::string visit(uint16_t relayPort, const std::string& host, const std::string& request = "GET / HTTP/1.1\r\n",
                  const std::string& body = "") {
  RawPeer peer = RawPeer::connect(relayPort);
  std::string head = request + "Host: " + host + "\r\n";
  if (!body.empty()) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  peer.write(head + "\r\n" + body);
  return read_to_end(peer.fd());
}

// Lists the kinds of the frames that the link sent for one stream, in their order. Frames that do
// not parse and those of other streams are passed over, so parallel visitors do not disturb the
// result.
std::vector<uint8_t> reply_kinds(const TestRelay& relay, uint32_t id) {
  std::vector<uint8_t> out;
  for (const std::string& m : relay.tunnel_replies()) {
    auto f = read_tunnel_frame(m);
    if (f && f->id == id) out.push_back(f->kind);
  }
  return out;
}

class RelayLink : public quelt_test::LinkTest {
 protected:
  // The relay member is constructed before this body runs, so its URL is already valid. The extra
  // slash must not show up in the target that the relay sees.
  RelayLink() { settings().mobileRelayUrl = relay.url() + "/"; }
  TestRelay relay;
};

TEST_F(RelayLink, RegistersEveryMappingAndKeepsTheAnswersLists) {
  settings().tunnelMappings = {{"1", "web", 3000, true}, {"2", "old", 3001, false}, {"3", "dup", 3002, true}};
  // Set before the link starts, since the relay answers as soon as it gets the registration.
  relay.set_tunnel_taken({"dup"});
  start_tunnel_link_with(*app, *state);
  ASSERT_TRUE(relay.wait_tunnel_registrations(1));
  const auto reg = relay.tunnel_registrations()[0];
  EXPECT_EQ(reg.target, "/__quelt_tunnel__");
  EXPECT_EQ(reg.secret, "s3cret");
  EXPECT_EQ(reg.room, "room-1");
  EXPECT_EQ(reg.token, "token-1");
  // The disabled mapping is announced with its flag down, and "dup" is sent like the others: the
  // conflict is known only from the answer.
  EXPECT_EQ(reg.tunnels, (std::vector<RelayTunnelEntry>{{"web", true}, {"old", false}, {"dup", true}}));
  ASSERT_TRUE(eventually([&] { return state->online->load(); }));
  EXPECT_EQ(state->active->value, std::vector<std::string>{"web"});
  EXPECT_EQ(state->conflicts->value, std::vector<std::string>{"dup"});
  TunnelStatus status = tunnel_status_snapshot(*app, *state);
  ASSERT_EQ(status.entries.size(), 3u);
  EXPECT_TRUE(status.entries[0].active);
  // The public address puts the prefix before the relay's host and uses https with no port, even
  // though the link itself runs over plain ws here.
  EXPECT_EQ(status.entries[0].url, "https://web.127.0.0.1/");
  EXPECT_TRUE(status.entries[2].conflict);

  // A later answer replaces both lists: strings only, a missing list empty.
  ASSERT_TRUE(relay.send_tunnel_text(R"({"type":"tunnel-registered","active":["a","b",3]})"));
  ASSERT_TRUE(eventually([&] {
    // The link's thread may be replacing the list at this moment, so each try takes its mutex.
    std::lock_guard lock(state->active->mu);
    return state->active->value == std::vector<std::string>{"a", "b"};
  }));
  std::lock_guard lock(state->conflicts->mu);
  EXPECT_TRUE(state->conflicts->value.empty());
}

TEST_F(RelayLink, ErrorAndDropEachPauseThreeSecondsBeforeTheNextSession) {
  // Every registration is answered with an error until the callback below lifts this.
  relay.set_tunnel_answer(R"({"type":"error"})");
  std::atomic<int> pauses{0};
  std::atomic<bool> onlineInPause{false};
  const uint64_t g = state->generation->load();
  std::thread link([&] {
    run_tunnel_link(*app, relay.url() + kTunnelPath, TunnelLinkMembers::of(*state), g, [&](ms step) {
      EXPECT_EQ(step, ms(100));
      // Runs on the link's thread at each step of both pauses; the atomic flag carries a finding
      // over to the final check.
      if (state->online->load()) onlineInPause = true;
      // The normal answer is restored in the last step of the first pause, before the link
      // connects again, so exactly one session fails this way.
      if (++pauses == 30) relay.set_tunnel_answer(std::nullopt);
    });
  });
  ASSERT_TRUE(relay.wait_tunnel_registrations(2));
  EXPECT_EQ(pauses.load(), 30) << "30 steps of 100 ms after the relay's error";
  ASSERT_TRUE(eventually([&] { return state->online->load(); }));

  // This time the session was online when it ended, and the pause is the same: the count goes from
  // 30 to 60.
  ASSERT_TRUE(relay.close_tunnel());  // the relay drops the link
  ASSERT_TRUE(relay.wait_tunnel_registrations(3));
  EXPECT_EQ(pauses.load(), 60);
  EXPECT_FALSE(onlineInPause.load()) << "offline while waiting";
  state->generation->fetch_add(1);
  link.join();
}

TEST_F(RelayLink, VisitorsReachTheLocalServerUntilTheirMappingIsSwitchedOff) {
  ScriptedHttpServer local({{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Seen: 1\r\n\r\nhello"}});
  settings().tunnelMappings = {{"1", "web", local.port(), true}};
  start_tunnel_link_with(*app, *state);
  ASSERT_TRUE(eventually([&] { return state->online->load(); }));

  // The capitals and the port in the Host header must not keep the prefix from being matched to
  // "web".
  const std::string got = visit(relay.port(), "WEB.127.0.0.1:8080", "POST /form?x=1 HTTP/1.1\r\n", "a=b");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_NE(got.find("X-Seen: 1\r\n"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\nhello")) << got;
  const std::string seen = local.wait_received(0, 1);
  EXPECT_TRUE(seen.starts_with("POST /form?x=1 HTTP/1.1\r\n")) << seen;
  // The local server sees its own address as Host, not the public name that the visitor used.
  EXPECT_NE(seen.find("Host: 127.0.0.1:" + std::to_string(local.port()) + "\r\n"), std::string::npos) << seen;
  // The body may arrive after the head, so this waits for the position of the blank line plus 7
  // bytes: 4 for the line ends and 3 for "a=b".
  EXPECT_TRUE(local.wait_received(0, seen.find("\r\n\r\n") + 7).ends_with("a=b"));
  EXPECT_EQ(reply_kinds(relay, 1), (std::vector<uint8_t>{RESP_HEAD, RESP_BODY, RESP_END}));

  // A prefix nobody maps, then the mapping switched off: refused with a bare RESP_ERROR.
  EXPECT_TRUE(visit(relay.port(), "nope.localhost").starts_with("HTTP/1.1 502")) << "unknown prefix";
  ASSERT_TRUE(tunnel_toggle_mapping(*app, *state, "1", false));
  // Switching a mapping restarts the link, so the new state reaches the relay as a second
  // registration, with the flag now false.
  ASSERT_TRUE(relay.wait_tunnel_registrations(2));
  EXPECT_EQ(relay.tunnel_registrations()[1].tunnels, (std::vector<RelayTunnelEntry>{{"web", false}}));
  // Both ends have to be ready: a visit that came before the relay had the new session would not
  // test the link's refusal.
  ASSERT_TRUE(eventually([&] { return relay.tunnel_online() && state->online->load(); }));
  const std::string refused = visit(relay.port(), "web.127.0.0.1");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 502")) << refused;
  EXPECT_NE(refused.find("tunnel refused"), std::string::npos) << refused;
  // The number of streams serves as the id of the newest one, which is the visit just made.
  EXPECT_EQ(reply_kinds(relay, relay.tunnel_streams()), std::vector<uint8_t>{RESP_ERROR});
  // Still the one connection from the first visit: a refused stream never reaches the local
  // server.
  EXPECT_EQ(local.connections(), 1u);
  const auto last = relay.tunnel_replies().back();
  // The refusal is a header alone, with no payload to give a reason.
  EXPECT_EQ(last.size(), kFrameHeaderSize);
}

TEST_F(RelayLink, AVisitorsWebSocketIsRelayedBothWays) {
  quelt_test::WsServer echo;
  settings().tunnelMappings = {{"1", "echo", echo.port(), true}};
  start_tunnel_link_with(*app, *state);
  ASSERT_TRUE(eventually([&] { return state->online->load(); }));
  // The handshake and the frames are written by hand on the raw connection, so the test sees
  // exactly what comes back through the relay, the link and the local server.
  RawPeer peer = RawPeer::connect(relay.port());
  peer.write("GET /chat HTTP/1.1\r\nHost: echo.localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  const std::string head = peer.read_head();
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
  // Opcode 0x1 is a text frame; its echo has crossed the tunnel in both directions.
  peer.write(quelt_test::frame(0x1, "hi there"));
  auto back = peer.read_data_or_close();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->payload, "hi there");
  EXPECT_EQ(echo.targets(), std::vector<std::string>{"/chat"});
  // The visitor closes: the local server answers and ends, and that end reaches the visitor.
  peer.write(quelt_test::frame(0x8, quelt_test::close_payload(1000)));
  auto closing = peer.read_data_or_close();
  ASSERT_TRUE(closing);
  // Opcode 0x8 is a close frame. The visitor must get it before the connection ends, not just a
  // dropped socket.
  EXPECT_EQ(closing->opcode, 0x8);
  EXPECT_TRUE(peer.sees_end());
  // The end of the local WebSocket travels as a WS_CLOSE frame on stream 1 that consists of its
  // header only, which is why the whole message can be compared.
  EXPECT_TRUE(relay.wait_tunnel_reply([](const std::string& m) { return m == send_tunnel_frame_header(WS_CLOSE, 1); }));
}

TEST_F(RelayLink, ANewGenerationEndsTheWorkersWithoutAFinalFrame) {
  // With no Content-Length the response stays open after "start", and the second piece is due only
  // after three seconds, so the switch below falls in the middle of the body.
  ScriptedHttpServer slow({{"HTTP/1.1 200 OK\r\n\r\nstart"}, {"never seen", ms(3000)}}, ScriptedHttpServer::After::Hold);
  settings().tunnelMappings = {{"1", "slow", slow.port(), true}};
  start_tunnel_link_with(*app, *state);
  ASSERT_TRUE(eventually([&] { return state->online->load(); }));
  std::string got;
  // The visit blocks until the relay closes the connection, so it needs a thread of its own while
  // the test goes on to flip the switch.
  std::thread visitor([&] { got = visit(relay.port(), "slow.localhost"); });
  // The first byte of a frame is its kind. Waiting for a RESP_BODY makes sure that the worker is
  // in the middle of relaying when the generation changes.
  ASSERT_TRUE(relay.wait_tunnel_reply([](const std::string& m) { return m.starts_with(std::string(1, char(RESP_BODY))); }));
  ASSERT_TRUE(tunnel_set_master_switch(*app, *state, false));
  visitor.join();
  // The visitor keeps what had already arrived; the end of the link closes the connection without
  // adding to it.
  EXPECT_TRUE(got.ends_with("start")) << got;
  EXPECT_TRUE(eventually([&] { return !link_running() && !relay.tunnel_online(); }));
  EXPECT_EQ(reply_kinds(relay, 1), (std::vector<uint8_t>{RESP_HEAD, RESP_BODY})) << "no RESP_END, no RESP_ERROR";
  EXPECT_EQ(slow.wait_received(0, SIZE_MAX, ms(300)).find("never"), std::string::npos);
}

TEST_F(RelayLink, ALargeUploadToASlowLocalServerArrivesWhole) {
  // The local server takes its time before reading: the link holds the relay's input meanwhile
  // and loses nothing.
  constexpr size_t kBody = size_t{6} << 20;
  // A bare listener instead of the scripted server, because the test has to decide when reading
  // begins.
  quelt_test::Listener listener;
  size_t bodyBytes = 0;
  std::thread local([&] {
    quelt_lib::core::UniqueFd fd = listener.accept();
    if (!fd.open()) return;
    // In these 300 ms the upload piles up along the way, so the link has to cope with a receiver
    // that takes nothing.
    std::this_thread::sleep_for(ms(300));
    std::string got;
    char buffer[65536];
    size_t headEnd = std::string::npos;
    // The target cannot be checked before the head has ended, so the first condition keeps the
    // loop going until then. After that it stops at 6 MiB, 6291456 bytes, past the head.
    while (headEnd == std::string::npos || got.size() - headEnd < kBody) {
      const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
      // The blank line may be split between two reads, so the search covers all the text so far
      // and not just the last piece.
      if (headEnd == std::string::npos && got.find("\r\n\r\n") != std::string::npos) headEnd = got.find("\r\n\r\n") + 4;
    }
    bodyBytes = headEnd == std::string::npos ? 0 : got.size() - headEnd;
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    (void)::send(fd.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
  });
  settings().tunnelMappings = {{"1", "up", listener.port(), true}};
  start_tunnel_link_with(*app, *state);
  ASSERT_TRUE(eventually([&] { return state->online->load(); }));
  const std::string got = visit(relay.port(), "up.localhost", "POST /upload HTTP/1.1\r\n", std::string(kBody, 'u'));
  local.join();
  // Read only after the join, which makes the other thread's plain write visible here.
  EXPECT_EQ(bodyBytes, kBody);
  EXPECT_TRUE(got.ends_with("\r\n\r\nok")) << got.substr(0, 200);
}

TEST_F(RelayLink, AnUploadItsLocalServerNeverReadsIsEndedAloneWhileAnotherMappingIsServed) {
  // The upload's server accepts and reads nothing: more of the body waits than its budget allows.
  quelt_test::Listener stuck;
  std::atomic<bool> done{false};
  std::atomic<bool> accepted{false};
  // Accepts the connection and keeps it open without reading. Closing it early would end the
  // upload for another reason than the waiting body.
  std::thread holder([&] {
    quelt_lib::core::UniqueFd fd = stuck.accept();
    accepted = fd.open();
    while (!done.load()) std::this_thread::sleep_for(ms(20));
  });
  ScriptedHttpServer web({{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}});
  settings().tunnelMappings = {{"1", "up", stuck.port(), true}, {"2", "web", web.port(), true}};
  start_tunnel_link_with(*app, *state);
  ASSERT_TRUE(eventually([&] { return state->online->load(); }));

  RawPeer uploader = RawPeer::connect(relay.port());
  // 12 MiB, twice the upload that gets through in the test above, where the local server does read
  // in the end.
  constexpr size_t kBody = size_t{12} << 20;
  std::thread upload([&] {
    // An exception that left the thread's function would end the whole test program, so a failed
    // write stops here.
    try {
      uploader.write("POST /upload HTTP/1.1\r\nHost: up.localhost\r\nContent-Length: " + std::to_string(kBody) +
                     "\r\n\r\n" + std::string(kBody, 'u'));
    } catch (const std::exception&) {
      // The relay may stop taking the body once the stream is ended.
    }
  });
  ASSERT_TRUE(eventually([&] { return accepted.load(); }));
  std::this_thread::sleep_for(ms(200));  // the body is on its way past the budget
  // These visits share the link with the stuck upload. A link that waited for the one local server
  // to read would hold them all up.
  for (int i = 0; i < 20; ++i) {
    const std::string got = visit(relay.port(), "web.localhost", "GET /page/" + std::to_string(i) + " HTTP/1.1\r\n");
    EXPECT_TRUE(got.ends_with("\r\n\r\nok")) << i << ": " << got.substr(0, 200);
  }
  // The uploader's answer comes when the link gives up on the stream, so this read is allowed 15
  // seconds instead of the usual five.
  const std::string answer = read_to_end(uploader.fd(), ms(15000));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 502")) << answer.substr(0, 200);
  // The uploader connected first and so has stream 1. No RESP_HEAD comes before the error, as its
  // local server never answered.
  EXPECT_EQ(reply_kinds(relay, 1), std::vector<uint8_t>{RESP_ERROR}) << "the upload's stream alone, with its refusal";
  EXPECT_TRUE(state->online->load()) << "the link stays up";
  EXPECT_TRUE(visit(relay.port(), "web.localhost").ends_with("\r\n\r\nok"));
  ::shutdown(uploader.fd(), SHUT_RDWR);
  // The socket was shut down first, so a write that is still blocked fails and the thread can end.
  upload.join();
  // Released last, so that the local connection stayed open and unread through all the checks
  // above.
  done = true;
  holder.join();
}

TEST_F(RelayLink, ALargeDownloadReachesASlowVisitorWholeAndInOrder) {
  // The visitor reads nothing at first, so that the relay's side of it fills up while the link's
  // frames keep coming; then every byte arrives, in order, and the answer ends.
  constexpr size_t kBody = size_t{4} << 20;
  std::string body(kBody, '\0');
  // The pattern changes from one block of 4096 bytes to the next: byte 0 is 0, while byte 4096
  // gives 53248 + 1, whose low eight bits are 1. Blocks that are lost or swapped with a neighbour
  // therefore show up in the comparison.
  for (size_t i = 0; i < kBody; ++i) body[i] = static_cast<char>((i * 13 + i / 4096) & 0xff);
  quelt_test::Listener listener;
  std::thread local([&] {
    quelt_lib::core::UniqueFd fd = listener.accept();
    if (!fd.open()) return;
    char buffer[4096];
    (void)::recv(fd.get(), buffer, sizeof buffer, 0);
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n" + body;
    size_t at = 0;
    while (at < answer.size()) {
      // send may take only part of the answer, so the loop goes on from the bytes that were
      // accepted.
      const ssize_t n = ::send(fd.get(), answer.data() + at, answer.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
  });
  settings().tunnelMappings = {{"1", "down", listener.port(), true}};
  start_tunnel_link_with(*app, *state);
  ASSERT_TRUE(eventually([&] { return state->online->load(); }));
  RawPeer peer = RawPeer::connect(relay.port(), 16 * 1024);
  peer.write("GET /big HTTP/1.1\r\nHost: down.localhost\r\n\r\n");
  // For half a second nothing is read, while the local server keeps sending as long as it is let.
  std::this_thread::sleep_for(ms(500));
  const std::string got = read_to_end(peer.fd(), ms(20000));
  // Joined after the reading: the local thread can be blocked in send until the visitor has
  // drained the data.
  local.join();
  const size_t headEnd = got.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos) << got.substr(0, 200);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 200);
  // The extra 4 is the blank line itself, which find leaves out of the position.
  EXPECT_EQ(got.size() - headEnd - 4, kBody);
  // Compared inside EXPECT_TRUE so that a failure does not print two bodies of 4 MiB.
  EXPECT_TRUE(got.compare(headEnd + 4, std::string::npos, body) == 0) << "the body's bytes differ";
}

TEST_F(RelayLink, WssThroughTheTestCa) {
  // A second relay with TLS; the fixture's own one gets no link in this test, because the URL is
  // replaced below.
  TestRelay secure({.tls = true});
  // The system's trust store is where the client looks; the test's CA stands in for it.
  const char* before = std::getenv("SSL_CERT_FILE");
  // Copied into a string, because a later setenv may invalidate the pointer that getenv returned.
  const std::string kept = before ? before : "";
  ::setenv("SSL_CERT_FILE", secure.ca_file().c_str(), 1);
  ScriptedHttpServer local({{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}});
  settings().tunnelMappings = {{"1", "web", local.port(), true}};
  // A host name rather than an address: the name goes out in the TLS handshake, where an IP
  // address is not allowed, and it is checked below.
  settings().mobileRelayUrl = "wss://localhost:" + std::to_string(secure.tls_port());
  start_tunnel_link_with(*app, *state);
  // The result is kept and asserted only after the variable has been restored, since a failed
  // assertion returns at once and would leave later tests with this CA. Waiting first lets the
  // handshake finish under it.
  const bool registered = secure.wait_tunnel_registrations(1);
  if (before) {
    ::setenv("SSL_CERT_FILE", kept.c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
  ASSERT_TRUE(registered);
  EXPECT_EQ(secure.last_server_name(), "localhost");
  ASSERT_TRUE(eventually([&] { return state->online->load(); }));
  // The visitor uses the relay's plain port; TLS covers only the link between client and relay.
  EXPECT_TRUE(visit(secure.port(), "web.localhost").ends_with("\r\n\r\nok"));
}

}  // namespace
}  // namespace quelt_lib::tunnel
