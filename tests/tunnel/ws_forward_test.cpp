// Relayed WebSockets against an echo server of ours: the upgrade the local server sees, bytes
// both ways as they are, and the close from either side.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/http_header.hpp"
#include "support/loopback_server.hpp"
#include "support/ws_echo.hpp"
#include "tunnel_fixture.hpp"

namespace quelt_lib::tunnel {
namespace {

using quelt_test::SeenFrame;
using quelt_test::WorkerRun;
using quelt_test::WsServer;
using Kind = TunnelStreamInput::Kind;
using ms = std::chrono::milliseconds;

// Runs WebSocket workers on threads of their own and checks the frames they queue while talking to
// a local server. kOpen is the visitor's upgrade request: the worker connects, puts the local
// address into Host and Origin, and passes the bytes on as WS_DATA. Tests feed masked frames in
// with run.send and take the answers out with relayed_until, which empties the queue as it reads,
// so the handshake has to be drained before an echo is compared. Once run.ended() holds,
// all_frames tells whether a WS_CLOSE was left.
constexpr const char* kOpen =
    R"({"sub":"chat","url":"/socket?room=1","headers":{"Host":"chat.relay.example","Origin":"https://chat.relay.example",)"
    R"("Connection":"Upgrade","Upgrade":"websocket","Sec-WebSocket-Version":"13",)"
    R"("Sec-WebSocket-Key":"dGhlIHNhbXBsZSBub25jZQ=="}})";

// A visitor's masked frame (text, or close with a code as payload).
std::string masked(const std::string& text, char opcode = static_cast<char>(0x81)) {
  // The second byte is the mask bit plus a 7-bit length, so "hello" gives 0x85. This holds up to
  // 125 bytes; 126 and 127 would announce a longer length field.
  std::string f = {opcode, static_cast<char>(0x80 | text.size())};
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  f.append(mask, 4);
  for (size_t i = 0; i < text.size(); ++i) f.push_back(static_cast<char>(text[i] ^ mask[i % 4]));
  return f;
}

// The WS_DATA bytes until `until` shows up in them.
std::string relayed_until(WorkerRun& run, const std::string& until) {
  std::string bytes;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Payloads are joined, so it does not matter how the worker cuts the bytes into frames. After
  // five seconds the loop returns what it has, and the caller's comparison fails instead of
  // hanging.
  while (bytes.find(until) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    for (const SeenFrame& f : quelt_test::frames_of(*run.out, 1, ms(100))) {
      EXPECT_EQ(f.kind, WS_DATA);
      bytes += f.payload;
    }
  }
  return bytes;
}

TEST(WsWorker, UpgradesAsTheLocalServerAndEchoesBytesUntouched) {
  WsServer echo;
  WorkerRun run;
  run.start(true, echo.port(), kOpen);
  const std::string handshake = relayed_until(run, "\r\n\r\n");
  EXPECT_TRUE(handshake.starts_with("HTTP/1.1 101")) << handshake;
  // The accept value is a hash of the key and a constant of the protocol, so it matches only when
  // the answer was computed from the visitor's own key.
  EXPECT_NE(handshake.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << "accept key of the visitor's key";

  ASSERT_TRUE(echo.wait_accepted(1));
  // Asserted, not expected, because the next line reads element 0 of the recorded requests.
  ASSERT_EQ(echo.targets(), std::vector<std::string>{"/socket?room=1"});
  const auto headers = echo.request_headers()[0];
  const std::string local = "127.0.0.1:" + std::to_string(echo.port());
  EXPECT_EQ(*core::http::find_header(headers, "Host"), local);
  EXPECT_EQ(*core::http::find_header(headers, "Origin"), "http://" + local);
  EXPECT_EQ(*core::http::find_header(headers, "Sec-WebSocket-Key"), "dGhlIHNhbXBsZSBub25jZQ==");

  run.send(masked("hello"));
  // A server's frames carry no mask: 0x81, the length 5, then the five letters, seven bytes in
  // all.
  EXPECT_EQ(relayed_until(run, "hello"), std::string("\x81\x05hello", 7));

  // While paused the visitor's bytes still go in, but the answer waits.
  run.paused->store(true);
  run.send(masked("later"));
  EXPECT_TRUE(quelt_test::frames_of(*run.out, 1, ms(150)).empty());
  run.paused->store(false);
  EXPECT_EQ(relayed_until(run, "later"), std::string("\x81\x05later", 7));

  // The visitor's close: no WS_CLOSE goes back.
  run.send(Kind::Abort);
  ASSERT_TRUE(run.ended());
  // all_frames does not wait, so an empty result means something only after ended().
  EXPECT_TRUE(run.all_frames().empty());
}

TEST(WsWorker, TheLocalServersCloseEndsWithOneClose) {
  WsServer echo;
  WorkerRun run;
  run.start(true, echo.port(), kOpen);
  relayed_until(run, "\r\n\r\n");
  run.send(masked("bye"));
  const std::string close = relayed_until(run, "bye");
  // 0x88 is a final frame with the close opcode. If nothing arrived, close[0] reads as 0 and the
  // check fails.
  EXPECT_EQ(static_cast<uint8_t>(close[0]), 0x88) << "the server's close frame travels as bytes";
  // 0x03e8 is 1000, the code of a normal close; the explicit length keeps the string at exactly
  // two bytes.
  run.send(masked(std::string("\x03\xe8", 2), static_cast<char>(0x88)));  // the visitor answers it
  ASSERT_TRUE(run.ended());
  std::vector<SeenFrame> frames = run.all_frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().kind, WS_CLOSE);
  EXPECT_EQ(frames.back().payload, "");
  size_t closes = 0;
  for (const SeenFrame& f : frames) closes += f.kind == WS_CLOSE;
  EXPECT_EQ(closes, 1u);
}

TEST(WsWorker, NothingListeningOrARefusedUpgradeIsOneCloseAndNoConnection) {
  quelt_test::ClosedPort closed;
  WorkerRun refused;
  refused.start(true, closed.port(), kOpen);
  ASSERT_TRUE(refused.ended());
  EXPECT_EQ(quelt_test::kinds_of(refused.all_frames()), std::vector<uint8_t>{WS_CLOSE});

  WsServer echo;
  WorkerRun injected;
  // The CR LF would start a second header line in the upgrade, so the worker gives up before it
  // connects and accepted() stays 0.
  injected.start(true, echo.port(), R"({"headers":{"Upgrade":"websocket\r\nX: y"}})");
  ASSERT_TRUE(injected.ended());
  EXPECT_EQ(quelt_test::kinds_of(injected.all_frames()), std::vector<uint8_t>{WS_CLOSE});
  EXPECT_EQ(echo.accepted(), 0u);
}

TEST(WsWorker, ANewGenerationEndsItWithoutAFrame) {
  WsServer echo;
  WorkerRun run;
  run.start(true, echo.port(), kOpen);
  relayed_until(run, "\r\n\r\n");
  // The job was started for generation 7 and now finds 8, which tells the worker that its session
  // is over.
  run.generation->fetch_add(1);
  ASSERT_TRUE(run.ended(ms(1000)));
  EXPECT_TRUE(run.all_frames().empty());
}

// Writing the visitor's bytes fails (the local server closed, or reads no more): what the server
// had sent goes out, then one close; nothing sent, the close comes at once.
TEST(WsWorker, ALocalServerThatStopsTakingBytesEndsWithOneClose) {
  using quelt_test::HeadOnlyServer;
  // The head has no accept key and still has to come through as it is. The last four bytes are a
  // close frame whose payload 0x03f1 is code 1009.
  const std::string answer = std::string("HTTP/1.1 101 Switching Protocols\r\n\r\n") + "\x88\x02\x03\xf1";
  struct Row {
    const char* what;
    std::string answer;
    HeadOnlyServer::After after;
    // With 60 seconds the stall limit lies beyond the 5 that ended() waits, so those rows must end
    // by the failed write. Where the server holds the connection, only the 300 ms limit can end
    // the worker.
    ms writeStall;
  };
  const Row rows[] = {
      {"answers, then closes", answer, HeadOnlyServer::After::Close, ms(60000)},
      {"closes without answering", "", HeadOnlyServer::After::Close, ms(60000)},
      {"answers, then reads no more", answer, HeadOnlyServer::After::Hold, ms(300)},
      {"reads no more, answers nothing", "", HeadOnlyServer::After::Hold, ms(300)},
  };
  for (const Row& r : rows) {
    HeadOnlyServer server(r.answer, r.after);
    WorkerRun run;
    // start copies the limit into the job, so it has to be set before.
    run.writeStall = r.writeStall;
    quelt_test::queue_upload(run);
    run.start(true, server.port(), kOpen);
    ASSERT_TRUE(run.ended()) << r.what;
    std::vector<SeenFrame> frames = run.all_frames();
    ASSERT_FALSE(frames.empty()) << r.what;
    std::string relayed;
    // All frames but the last are the server's answer, in however many pieces; the last is checked
    // apart.
    for (size_t i = 0; i + 1 < frames.size(); ++i) {
      EXPECT_EQ(frames[i].kind, WS_DATA) << r.what;
      relayed += frames[i].payload;
    }
    EXPECT_EQ(relayed, r.answer) << r.what;
    EXPECT_EQ(frames.back().kind, WS_CLOSE) << r.what;
  }
}

}  // namespace
}  // namespace quelt_lib::tunnel
