// The WebSocket connection against a raw peer of the tests' own (frames Beast would never send)
// and against itself: frame handling in both roles, limits, back-pressure, closing, handshakes.
#include "net/websocket.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "core/loopback.hpp"
#include "support/raw_peer.hpp"

namespace quelt_test {
namespace {

namespace core = quelt_lib::core;
namespace ws = quelt_lib::net::ws;
using std::chrono::milliseconds;
using ws::ReadStatus;

constexpr const char* kAcceptKey = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";  // of upgrade_request's key

std::string show(const ws::ReadResult& r) {
  switch (r.status) {
    case ReadStatus::Message:
      return std::string(r.message.kind == ws::Kind::Text ? "text " : "binary ") + std::to_string(r.message.data.size());
    case ReadStatus::TimedOut: return "timed out";
    case ReadStatus::Closed: return "closed " + std::to_string(r.close.code) + " " + r.close.reason;
    case ReadStatus::Failed: return "failed: " + r.error;
  }
  return "?";
}

// Our server side on a socket the test accepted, and the raw client on the other end.
struct ServerSide {
  RawPeer client;
  std::unique_ptr<ws::Connection> server;
};

ServerSide open_server(ws::AcceptOptions options = {}, int clientReceiveBuffer = 0, int serverSendBuffer = 0) {
  Listener listener;
  RawPeer client = RawPeer::connect(listener.port(), clientReceiveBuffer);
  client.write(upgrade_request());
  core::UniqueFd fd = listener.accept();
  if (serverSendBuffer > 0) ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &serverSendBuffer, sizeof serverSendBuffer);
  auto server = ws::accept(std::move(fd), "", options);
  if (!server.ok()) throw std::runtime_error(server.error());
  const std::string head = client.read_head();
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
  EXPECT_NE(head.find(kAcceptKey), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nServer: Quelt\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Beast"), std::string::npos) << head;
  return {std::move(client), std::move(*server)};
}

// Our client side, connected to a raw server that did the handshake with Beast and then writes
// frames of its own on the socket.
struct ClientSide {
  boost::asio::io_context ioc;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> handshaker{ioc};
  std::optional<RawPeer> server;
  std::unique_ptr<ws::Connection> client;
};

void open_client(ClientSide& side, ws::ConnectOptions options = {}) {
  Listener listener;
  std::thread serverThread([&] {
    core::UniqueFd fd = listener.accept();
    side.handshaker.next_layer().assign(boost::asio::ip::tcp::v4(), fd.release());
    side.handshaker.accept();
    side.server.emplace(core::UniqueFd(side.handshaker.next_layer().release()));
  });
  auto client = ws::connect("ws://127.0.0.1:" + std::to_string(listener.port()) + "/", options);
  serverThread.join();
  if (!client.ok()) throw std::runtime_error(client.error());
  side.client = std::move(*client);
}

struct FrameCase {
  const char* name;
  std::string bytes;
  ReadStatus status;
  std::string message;  // "text <size>" …, or the start of the error
  std::string data;     // the message's bytes
  uint16_t peerSees = 0;  // the close code the peer gets after a failure
};

void check_case(const FrameCase& c, ws::Connection& ours, RawPeer& peer) {
  SCOPED_TRACE(c.name);
  peer.write(c.bytes);
  if (c.status == ReadStatus::Message) {
    ws::ReadResult got = ours.read(milliseconds(5000));
    ASSERT_EQ(show(got), c.message);
    EXPECT_EQ(got.message.data, c.data);
    return;
  }
  // Our side fails the connection with a close frame and waits for the peer to end TCP.
  auto closing = peer.read_data_or_close();
  ASSERT_TRUE(closing.has_value());
  EXPECT_EQ(closing->opcode, 0x8);
  EXPECT_EQ(closing->close_code(), c.peerSees);
  ::shutdown(peer.fd(), SHUT_WR);
  ws::ReadResult got = ours.read(milliseconds(5000));
  ASSERT_EQ(got.status, ReadStatus::Failed) << show(got);
  EXPECT_TRUE(got.error.starts_with(c.message)) << got.error;
  EXPECT_FALSE(ours.is_open());
  EXPECT_EQ(ours.send_text("late").error(), ws::kClosedError);
}

TEST(WebSocketServer, FramesFromAClient) {
  const std::string broken = "WebSocket 连接中断：";
  const FrameCase cases[] = {
      {"masked text", frame(0x1, "hello"), ReadStatus::Message, "text 5", "hello"},
      {"masked binary", frame(0x2, std::string("\0\x01\xff", 3)), ReadStatus::Message, "binary 3", std::string("\0\x01\xff", 3)},
      {"empty text", frame(0x1, ""), ReadStatus::Message, "text 0", ""},
      {"fragmented in three", frame(0x1, "he", false) + frame(0x0, "ll", false) + frame(0x0, "o"), ReadStatus::Message,
       "text 5", "hello"},
      {"a ping between fragments", frame(0x2, "he", false) + frame(0x9, "p") + frame(0x0, "llo"), ReadStatus::Message,
       "binary 5", "hello"},
      {"a character split across fragments", frame(0x1, "\xC3", false) + frame(0x0, "\xA9"), ReadStatus::Message,
       "text 2", "\xC3\xA9"},
      {"exactly the limit", frame(0x2, std::string(1024, 'x')), ReadStatus::Message, "binary 1024", std::string(1024, 'x')},
      {"unmasked from a client", frame(0x1, "hi", true, false), ReadStatus::Failed, broken, "", 1002},
      {"reserved data opcode", frame(0x3, "x"), ReadStatus::Failed, broken, "", 1002},
      {"reserved control opcode", frame(0xB, "x"), ReadStatus::Failed, broken, "", 1002},
      {"a continuation of nothing", frame(0x0, "x"), ReadStatus::Failed, broken, "", 1002},
      {"a new message inside a fragmented one", frame(0x1, "a", false) + frame(0x1, "b"), ReadStatus::Failed, broken, "",
       1002},
      {"a fragmented ping", frame(0x9, "p", false), ReadStatus::Failed, broken, "", 1002},
      {"RSV1 without an extension", "\xC1" + frame(0x1, "x").substr(1), ReadStatus::Failed, broken, "", 1002},
      {"bad UTF-8 in text", frame(0x1, "\xC3\x28"), ReadStatus::Failed, broken, "", 1007},
      {"bad UTF-8 in the last fragment", frame(0x1, "ok", false) + frame(0x0, "\xFF"), ReadStatus::Failed, broken, "", 1007},
      {"one byte past the limit", frame(0x2, std::string(1025, 'x')), ReadStatus::Failed, ws::kTooBigError, "", 1009},
      {"past the limit in fragments", frame(0x2, std::string(600, 'x'), false) + frame(0x0, std::string(600, 'x')),
       ReadStatus::Failed, ws::kTooBigError, "", 1009},
  };
  ws::AcceptOptions options;
  options.maxMessage = 1024;
  for (const FrameCase& c : cases) {
    ServerSide side = open_server(options);
    check_case(c, *side.server, side.client);
  }
}

TEST(WebSocketClient, FramesFromAServer) {
  const std::string broken = "WebSocket 连接中断：";
  const FrameCase cases[] = {
      {"unmasked text", frame(0x1, "hello", true, false), ReadStatus::Message, "text 5", "hello"},
      {"unmasked fragments", frame(0x2, "ab", false, false) + frame(0x0, "c", true, false), ReadStatus::Message,
       "binary 3", "abc"},
      {"masked from a server", frame(0x1, "hi", true, true), ReadStatus::Failed, broken, "", 1002},
      {"bad UTF-8 in text", frame(0x1, "\xFF", true, false), ReadStatus::Failed, broken, "", 1007},
      {"past the limit", frame(0x2, std::string(1025, 'x'), true, false), ReadStatus::Failed, ws::kTooBigError, "", 1009},
  };
  ws::ConnectOptions options;
  options.maxMessage = 1024;
  for (const FrameCase& c : cases) {
    ClientSide side;
    open_client(side, options);
    check_case(c, *side.client, *side.server);
  }
}

// Our frames are masked from the client and unmasked from the server, each message one frame.
TEST(WebSocket, OurFramesFollowTheRole) {
  ServerSide s = open_server();
  ASSERT_TRUE(s.server->send_binary("abc").ok());
  auto f = s.client.read_frame();
  ASSERT_TRUE(f.has_value());
  EXPECT_FALSE(f->masked);
  EXPECT_EQ(f->opcode, 0x2);
  EXPECT_EQ(f->payload, "abc");

  ClientSide c;
  open_client(c);
  ASSERT_TRUE(c.client->send_text(std::string(100000, 'y')).ok());
  f = c.server->read_frame();
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(f->masked);
  EXPECT_TRUE(f->fin);
  EXPECT_EQ(f->opcode, 0x1);
  EXPECT_EQ(f->payload, std::string(100000, 'y'));
}

TEST(WebSocket, PingsAreAnsweredAndKeepAliveEndsASilentPeer) {
  ServerSide s = open_server();
  s.client.write(frame(0x9, "abc"));
  auto pong = s.client.read_frame();
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->opcode, 0xA);
  EXPECT_EQ(pong->payload, "abc");

  ws::AcceptOptions options;
  options.keepAlive = milliseconds(150);
  ServerSide quiet = open_server(options);
  auto ping = quiet.client.read_frame(milliseconds(3000));
  ASSERT_TRUE(ping.has_value());
  EXPECT_EQ(ping->opcode, 0x9);
  // Answered, the connection stays; unanswered it ends.
  quiet.client.write(frame(0xA, ping->payload));
  EXPECT_EQ(quiet.server->read(milliseconds(200)).status, ReadStatus::TimedOut);
  ws::ReadResult end = quiet.server->read(milliseconds(5000));
  EXPECT_EQ(show(end), "failed: WebSocket 连接超时");
}

// A caller's own keep-alive: ping() goes out at once, and the peer's control frames are counted
// though read() never returns them.
TEST(WebSocket, ACallersPingAndThePeersControlFrames) {
  ServerSide s = open_server();
  EXPECT_EQ(s.server->control_frames_received(), 0u);
  ASSERT_TRUE(s.server->ping().ok());
  EXPECT_EQ(s.server->read(milliseconds(50)).status, ReadStatus::TimedOut);
  auto ping = s.client.read_frame();
  ASSERT_TRUE(ping.has_value());
  EXPECT_EQ(ping->opcode, 0x9);
  s.client.write(frame(0xA, ping->payload));
  s.client.write(frame(0x9, "x"));
  s.client.write(frame(0x1, "after"));
  ws::ReadResult got = s.server->read(milliseconds(2000));
  EXPECT_EQ(show(got), "text 5");
  EXPECT_EQ(s.server->control_frames_received(), 2u);
  auto pong = s.client.read_frame();
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->opcode, 0xA);
  EXPECT_EQ(pong->payload, "x");
  s.server->close();
  EXPECT_FALSE(s.server->ping().ok());
}

// A frame that arrives in pieces over several reads that each give up is not lost.
TEST(WebSocket, AFrameSplitAcrossTimedOutReadsArrivesWhole) {
  ServerSide s = open_server();
  const std::string bytes = frame(0x2, std::string(70000, 'z')) + frame(0x1, "next");
  const size_t cuts[] = {1, 3, 9, 35000, 70005};  // all within the first frame (10 + 70000 bytes)
  size_t at = 0;
  for (size_t cut : cuts) {
    s.client.write(std::string_view(bytes).substr(at, cut - at));
    at = cut;
    EXPECT_EQ(s.server->read(milliseconds(50)).status, ReadStatus::TimedOut) << cut;
  }
  s.client.write(std::string_view(bytes).substr(at));
  ws::ReadResult first = s.server->read(milliseconds(5000));
  ASSERT_EQ(show(first), "binary 70000");
  EXPECT_EQ(first.message.data, std::string(70000, 'z'));
  EXPECT_EQ(s.server->read(milliseconds(5000)).message.data, "next");
}

// A reader that took a message waits for the next one on its own thread, which the tests below
// reach by reading a first message.
ServerSide open_server_past_a_message() {
  ServerSide s = open_server();
  s.client.write(frame(0x1, "first"));
  EXPECT_EQ(s.server->read(milliseconds(5000)).message.data, "first");
  return s;
}

// Pieces that arrive while one read waits for them: across a header, a payload, fragments and a
// ping between fragments (answered while the read goes on).
TEST(WebSocket, AMessageArrivingInPiecesDuringOneReadArrivesWhole) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<size_t> cuts;
    std::string data;
    bool pinged = false;
  };
  const std::string pinged = frame(0x1, "ab", false) + frame(0x9, "p");
  const Case cases[] = {
      {"header", frame(0x2, std::string(300, 'a')), {1, 3}, std::string(300, 'a')},
      {"payload", frame(0x2, std::string(3000, 'b')), {200, 2000}, std::string(3000, 'b')},
      {"fragments", frame(0x1, "hel", false) + frame(0x0, "lo"), {9}, "hello"},
      {"ping between fragments", pinged + frame(0x0, "cd"), {8, pinged.size()}, "abcd", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerSide s = open_server_past_a_message();
    std::thread writer([&] {
      size_t at = 0;
      for (size_t cut : c.cuts) {
        s.client.write(std::string_view(c.bytes).substr(at, cut - at));
        at = cut;
        std::this_thread::sleep_for(milliseconds(30));
      }
      s.client.write(c.bytes.substr(at) + frame(0x1, "next"));
    });
    ws::ReadResult got = s.server->read(milliseconds(5000));
    ws::ReadResult next = s.server->read(milliseconds(5000));
    writer.join();
    EXPECT_EQ(got.message.data, c.data) << show(got);
    EXPECT_EQ(next.message.data, "next") << show(next);
    if (c.pinged) {
      auto pong = s.client.read_frame();
      ASSERT_TRUE(pong.has_value());
      EXPECT_EQ(pong->opcode, 0xA);
      EXPECT_EQ(pong->payload, "p");
    }
  }
}

// A read waiting for the peer neither holds up another thread's send or close (each reaches the
// peer long before the read's limit) nor outlives its own limit.
TEST(WebSocket, AWaitingReadLetsOtherThreadsThroughAndKeepsItsLimit) {
  ServerSide s = open_server_past_a_message();
  std::vector<ws::ReadResult> got;
  std::thread reader([&] {
    for (int i = 0; i < 2; ++i) got.push_back(s.server->read(milliseconds(10000)));
  });
  std::this_thread::sleep_for(milliseconds(50));
  ASSERT_TRUE(s.server->send_text("out").ok());
  auto out = s.client.read_frame(milliseconds(2000));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->payload, "out");
  s.client.write(frame(0x1, "in"));
  std::this_thread::sleep_for(milliseconds(50));
  s.server->close(4000, "bye");
  auto closing = s.client.read_data_or_close(milliseconds(2000));
  ASSERT_TRUE(closing.has_value());
  EXPECT_EQ(closing->close_code(), 4000);
  s.client.write(frame(0x8, close_payload(4000)));
  ::shutdown(s.client.fd(), SHUT_WR);
  reader.join();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].message.data, "in") << show(got[0]);
  EXPECT_EQ(show(got[1]), "closed 4000 ");

  ServerSide quiet = open_server_past_a_message();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(quiet.server->read(milliseconds(150)).status, ReadStatus::TimedOut);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, milliseconds(150));
  EXPECT_LT(waited, milliseconds(3000));
  quiet.client.write(frame(0x1, "late"));
  EXPECT_EQ(quiet.server->read(milliseconds(5000)).message.data, "late");
}

// A reader that also serves a queue of its own is woken early, once per interruption, in a wait
// under way or in the next one; a message after that still arrives.
TEST(WebSocket, AnInterruptedReadReturnsAtOnceAndOnlyOnce) {
  ServerSide s = open_server_past_a_message();
  std::thread interrupter([&] {
    std::this_thread::sleep_for(milliseconds(50));
    s.server->interrupt_read();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(show(s.server->read(milliseconds(10000))), "timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(3000));
  interrupter.join();

  s.server->interrupt_read();
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(show(s.server->read(milliseconds(10000))), "timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1000));
  // Used up: the next read waits for its limit again.
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(show(s.server->read(milliseconds(150))), "timed out");
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(150));
  s.client.write(frame(0x1, "after"));
  EXPECT_EQ(s.server->read(milliseconds(5000)).message.data, "after");
}

// A reader that refills its send queue itself is woken when the queue drains to its low-water
// mark, not at its read limit; a queue that stays under the mark wakes nobody.
TEST(WebSocket, ASendQueueDrainingToItsLowWaterEndsTheWaitingRead) {
  ServerSide s = open_server(ws::AcceptOptions{}, 16 * 1024, 16 * 1024);
  const std::string chunk(64 * 1024, 'w');
  constexpr size_t kChunks = 16;
  s.server->set_send_low_water(2 * chunk.size());
  for (size_t i = 0; i < kChunks; ++i) ASSERT_TRUE(s.server->send_binary(chunk).ok());
  ASSERT_GT(s.server->queued_bytes(), 2 * chunk.size()) << "the small sockets hold the rest back";
  std::thread reader([&] {
    std::this_thread::sleep_for(milliseconds(50));
    for (size_t i = 0; i < kChunks; ++i) ASSERT_TRUE(s.client.read_frame(milliseconds(10000)).has_value()) << i;
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(show(s.server->read(milliseconds(10000))), "timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(3000));
  reader.join();
  // The last write's completion is taken by whoever drives the connection next (the network
  // thread once callers leave it alone), not necessarily before the peer has the bytes.
  const auto drained = std::chrono::steady_clock::now() + milliseconds(5000);
  while (s.server->queued_bytes() != 0 && std::chrono::steady_clock::now() < drained) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_EQ(s.server->queued_bytes(), 0u);

  // Under the mark from the start: the read waits for its limit.
  ASSERT_TRUE(s.server->send_binary("small").ok());
  ASSERT_TRUE(s.client.read_frame(milliseconds(10000)).has_value());
  const auto again = std::chrono::steady_clock::now();
  EXPECT_EQ(show(s.server->read(milliseconds(150))), "timed out");
  EXPECT_GE(std::chrono::steady_clock::now() - again, milliseconds(150));
}

// A peer that stops reading: the send queue stays within its cap and sends fail (at once, or after
// their wait), and everything queued arrives in order once the peer reads again.
TEST(WebSocket, ASlowReaderHoldsOnlyTheSendQueue) {
  ws::AcceptOptions options;
  options.sendQueueBytes = 256 * 1024;
  ServerSide s = open_server(options, 16 * 1024, 16 * 1024);
  const std::string chunk(64 * 1024, 'q');
  size_t accepted = 0;
  core::Status last;
  while ((last = s.server->send_binary(std::to_string(accepted) + ":" + chunk)).ok() && accepted < 1000) {
    ++accepted;
    EXPECT_LE(s.server->queued_bytes(), options.sendQueueBytes + chunk.size() + 16);
  }
  EXPECT_EQ(last.error(), ws::kQueueFullError);
  EXPECT_LT(accepted, 40u);  // the queue's 256 KiB and what the sockets hold, not more
  EXPECT_LE(s.server->queued_bytes(), options.sendQueueBytes);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(s.server->send_binary(chunk, milliseconds(300)).error(), ws::kQueueFullError);
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(250));

  std::thread reader([&] {
    for (size_t i = 0; i <= accepted; ++i) {
      auto f = s.client.read_frame(milliseconds(10000));
      ASSERT_TRUE(f.has_value()) << i;
      if (i < accepted) {
        EXPECT_TRUE(f->payload.starts_with(std::to_string(i) + ":")) << i;
      } else {
        EXPECT_EQ(f->payload, "after");
      }
    }
  });
  EXPECT_TRUE(s.server->send_binary("after", milliseconds(10000)).ok());
  reader.join();
}

// Our reader falling behind: past the receive queue the connection stops reading, so a sender
// that keeps going fills TCP and then waits, instead of our memory.
TEST(WebSocket, AReaderThatFallsBehindStopsTheSender) {
  ws::AcceptOptions options;
  options.receiveQueueBytes = 64 * 1024;
  Listener listener;
  RawPeer client = RawPeer::connect(listener.port());
  const int small = 16 * 1024;
  ::setsockopt(client.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  client.write(upgrade_request());
  core::UniqueFd fd = listener.accept();
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  auto server = ws::accept(std::move(fd), "", options);
  ASSERT_TRUE(server.ok()) << server.error();
  ASSERT_FALSE(client.read_head().empty());

  const std::string message = frame(0x2, std::string(8 * 1024, 'r'));
  size_t written = 0;
  auto quiet_since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - quiet_since < milliseconds(300) && written < (size_t{64} << 20)) {
    const size_t offset = written % message.size();
    const size_t n = client.write_some(std::string_view(message).substr(offset));
    if (n > 0) {
      written += n;
      quiet_since = std::chrono::steady_clock::now();
    } else {
      std::this_thread::sleep_for(milliseconds(5));
    }
  }
  EXPECT_LT(written, size_t{2} << 20) << "the sender was never held back";
  // Whole messages in order once the reader catches up, and reading resumes.
  const size_t whole = written / message.size();
  std::thread reader([&] {
    for (size_t i = 0; i <= whole; ++i) ASSERT_EQ(show((*server)->read(milliseconds(5000))), "binary 8192") << i;
  });
  client.write(std::string_view(message).substr(written % message.size()));
  reader.join();
  client.write(frame(0x1, "more"));
  EXPECT_EQ((*server)->read(milliseconds(5000)).message.data, "more");
}

TEST(WebSocket, ThePeerClosesDuringOurSend) {
  ServerSide s = open_server({}, 16 * 1024, 16 * 1024);
  const std::string big(4 << 20, 'b');
  ASSERT_TRUE(s.server->send_binary(big).ok());
  std::this_thread::sleep_for(milliseconds(100));
  s.client.write(frame(0x8, close_payload(4001, "bye")));
  auto data = s.client.read_data_or_close();
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(data->opcode, 0x2);
  EXPECT_EQ(data->payload.size(), big.size());
  auto answer = s.client.read_data_or_close();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->opcode, 0x8);
  EXPECT_EQ(answer->close_code(), 4001);
  // The server ends TCP first; the peer then ends its side.
  EXPECT_TRUE(s.client.sees_end());
  ::shutdown(s.client.fd(), SHUT_WR);
  EXPECT_EQ(show(s.server->read(milliseconds(5000))), "closed 4001 bye");
  EXPECT_EQ(s.server->send_text("late").error(), ws::kClosedError);
}

TEST(WebSocket, WeCloseDuringOurSendAfterWhatIsQueued) {
  ServerSide s = open_server({}, 16 * 1024, 16 * 1024);
  ASSERT_TRUE(s.server->send_binary(std::string(2 << 20, 'b')).ok());
  ASSERT_TRUE(s.server->send_text("last").ok());
  s.server->close(4002, "done");
  EXPECT_FALSE(s.server->is_open());
  EXPECT_EQ(s.server->send_text("late").error(), ws::kClosedError);
  auto big = s.client.read_data_or_close();
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->payload.size(), size_t{2} << 20);
  EXPECT_EQ(s.client.read_data_or_close()->payload, "last");
  auto closing = s.client.read_data_or_close();
  ASSERT_TRUE(closing.has_value());
  EXPECT_EQ(closing->opcode, 0x8);
  EXPECT_EQ(closing->payload, close_payload(4002, "done"));
  s.client.write(frame(0x8, close_payload(4002, "done")));
  EXPECT_TRUE(s.client.sees_end());
  ::shutdown(s.client.fd(), SHUT_WR);
  EXPECT_EQ(show(s.server->read(milliseconds(5000))), "closed 4002 done");
}

// A close that the peer never answers ends after the handshake limit.
TEST(WebSocket, AnUnansweredCloseEndsAtTheLimit) {
  ws::AcceptOptions options;
  options.handshakeLimit = milliseconds(300);
  ServerSide s = open_server(options);
  s.server->close();
  ws::ReadResult end = s.server->read(milliseconds(5000));
  EXPECT_EQ(end.status, ReadStatus::Failed) << show(end);
}

// The phone gateway reads the first bytes itself to tell pages from upgrades and hands them on.
TEST(WebSocketServer, HandshakeWithBytesAlreadyRead) {
  const std::string request = upgrade_request("/phone?t=1", "Origin: http://phone.test\r\n");
  for (size_t peeked : {size_t{0}, size_t{1}, size_t{4}, request.size() - 1, request.size()}) {
    SCOPED_TRACE(peeked);
    Listener listener;
    RawPeer client = RawPeer::connect(listener.port());
    client.write(request);
    core::UniqueFd fd = listener.accept();
    std::string first(peeked, '\0');
    ASSERT_EQ(::recv(fd.get(), first.data(), peeked, MSG_WAITALL), static_cast<ssize_t>(peeked));
    auto server = ws::accept(std::move(fd), first, {});
    ASSERT_TRUE(server.ok()) << server.error();
    EXPECT_TRUE(client.read_head().starts_with("HTTP/1.1 101"));
    EXPECT_EQ((*server)->request().target, "/phone?t=1");
    EXPECT_EQ((*server)->request().path(), "/phone");
    EXPECT_EQ(core::http::find_header((*server)->request().headers, "origin") != nullptr, true);
    client.write(frame(0x1, "hi"));
    EXPECT_EQ((*server)->read(milliseconds(5000)).message.data, "hi");
  }
}

// A server may let a peer send small messages only until it trusts it.
TEST(WebSocketServer, ARaisedMessageLimitHoldsFromTheNextMessage) {
  ws::AcceptOptions options;
  options.maxMessage = 1000;
  ServerSide side = open_server(options);
  side.client.write(frame(0x1, std::string(900, 'a')));
  EXPECT_EQ(show(side.server->read(milliseconds(5000))), "text 900");
  side.server->set_max_message(5000);
  side.client.write(frame(0x2, std::string(4000, 'b')));
  EXPECT_EQ(show(side.server->read(milliseconds(5000))), "binary 4000");
  check_case({"past the raised limit", frame(0x1, std::string(5001, 'c')), ReadStatus::Failed, ws::kTooBigError, "", 1009},
             *side.server, side.client);
}

TEST(WebSocketServer, RefusedRequests) {
  struct Case {
    const char* name;
    std::string request;
    std::string answer;  // the status line's start
    std::string error;
  };
  const Case cases[] = {
      {"a page request", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 426", "不是 WebSocket 升级请求"},
      {"refused by the check", upgrade_request("/ws", "Origin: http://evil.test\r\n"), "HTTP/1.1 403",
       "WebSocket 升级被拒绝：HTTP 403"},
      {"no version", "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n", "HTTP/1.1 400", "WebSocket 握手失败"},
  };
  ws::AcceptOptions options;
  options.check = [](const core::http::RequestHead& head) -> std::optional<core::http::Reply> {
    const std::string* origin = core::http::find_header(head.headers, "Origin");
    if (origin && *origin == "http://evil.test") return core::http::Reply{403, {}, "no"};
    return std::nullopt;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Listener listener;
    RawPeer client = RawPeer::connect(listener.port());
    client.write(c.request);
    auto server = ws::accept(listener.accept(), "", options);
    ASSERT_FALSE(server.ok());
    EXPECT_TRUE(server.error().starts_with(c.error)) << server.error();
    const std::string head = client.read_head();
    EXPECT_TRUE(head.starts_with(c.answer)) << head;
    EXPECT_NE(head.find("\r\nServer: Quelt\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("Beast"), std::string::npos) << head;
  }

  // A client that connects and says nothing ends at the handshake limit.
  options.handshakeLimit = milliseconds(200);
  Listener listener;
  RawPeer silent = RawPeer::connect(listener.port());
  const auto start = std::chrono::steady_clock::now();
  auto server = ws::accept(listener.accept(), "GET", options);
  EXPECT_FALSE(server.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(3000));
}

// Our client and our server: messages both ways, headers, close codes both directions.
TEST(WebSocket, OurClientAndServerTogether) {
  for (bool clientCloses : {true, false}) {
    SCOPED_TRACE(clientCloses);
    Listener listener;
    std::unique_ptr<ws::Connection> server;
    std::thread accepting([&] {
      ws::AcceptOptions options;
      options.check = [](const core::http::RequestHead& head) -> std::optional<core::http::Reply> {
        const std::string* auth = core::http::find_header(head.headers, "Authorization");
        if (!auth || *auth != "Bearer t0ken") return core::http::Reply{401, {}, ""};
        return std::nullopt;
      };
      auto accepted = ws::accept(listener.accept(), "", options);
      if (accepted.ok()) server = std::move(*accepted);
    });
    ws::ConnectOptions options;
    options.headers = {{"Origin", "http://127.0.0.1"}, {"Authorization", "Bearer t0ken"}};
    auto client = ws::connect("ws://127.0.0.1:" + std::to_string(listener.port()) + "/a/b?c=d", options);
    accepting.join();
    ASSERT_TRUE(client.ok()) << client.error();
    ASSERT_TRUE(server);
    EXPECT_EQ(server->request().target, "/a/b?c=d");
    EXPECT_EQ(*core::http::find_header(server->request().headers, "Origin"), "http://127.0.0.1");

    const std::string large(3 << 20, 'L');
    ASSERT_TRUE((*client)->send_text("héllo").ok());
    ASSERT_TRUE((*client)->send_binary(std::string("\0\1", 2)).ok());
    ASSERT_TRUE((*client)->send_binary(large).ok());
    for (int i = 0; i < 3; ++i) {
      ws::ReadResult got = server->read(milliseconds(5000));
      ASSERT_EQ(got.status, ReadStatus::Message) << show(got);
      ASSERT_TRUE(server->send(std::move(got.message)).ok());
    }
    EXPECT_EQ(show((*client)->read(milliseconds(5000))), "text 6");
    EXPECT_EQ((*client)->read(milliseconds(5000)).message.data, std::string("\0\1", 2));
    EXPECT_EQ((*client)->read(milliseconds(5000)).message.data, large);

    ws::Connection& closer = clientCloses ? **client : *server;
    ws::Connection& other = clientCloses ? *server : **client;
    closer.close(4100, "bye");
    EXPECT_EQ(show(other.read(milliseconds(5000))), "closed 4100 bye");
    // Beast answers a close with its code alone.
    EXPECT_EQ(show(closer.read(milliseconds(5000))), "closed 4100 ");
  }
}

// Messages are read into strings sized after the one before: each arrives whole and alone
// whether it is smaller or larger than that one, in both roles.
TEST(WebSocket, MessagesOfChangingSizesArriveWholeAndApart) {
  Listener listener;
  std::unique_ptr<ws::Connection> server;
  std::thread accepting([&] {
    auto accepted = ws::accept(listener.accept(), "", {});
    if (accepted.ok()) server = std::move(*accepted);
  });
  auto client = ws::connect("ws://127.0.0.1:" + std::to_string(listener.port()) + "/", {});
  accepting.join();
  ASSERT_TRUE(client.ok()) << client.error();
  ASSERT_TRUE(server);

  const std::vector<size_t> sizes = {0, 1, 1535, 1536, 1537, 16389, 70000, 5, 200000, 3, 16389, 16389, 0, 64 * 1024 + 1};
  auto bytes_of = [](size_t index, size_t size) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + index * 31) & 0xff);
    return out;
  };
  for (size_t i = 0; i < sizes.size(); ++i) ASSERT_TRUE((*client)->send_binary(bytes_of(i, sizes[i])).ok());
  for (size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(i);
    ws::ReadResult got = server->read(milliseconds(5000));
    ASSERT_EQ(got.status, ReadStatus::Message) << show(got);
    EXPECT_EQ(got.message.data, bytes_of(i, sizes[i]));
    ASSERT_TRUE(server->send(std::move(got.message)).ok());
  }
  for (size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(i);
    ws::ReadResult got = (*client)->read(milliseconds(5000));
    ASSERT_EQ(got.status, ReadStatus::Message) << show(got);
    EXPECT_EQ(got.message.data, bytes_of(i, sizes[i]));
  }
}

TEST(WebSocketClient, ConnectFailures) {
  Listener refusing;
  std::thread answering([&] {
    RawPeer peer(refusing.accept());
    peer.read_head();
    peer.write("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  });
  auto refused = ws::connect("ws://127.0.0.1:" + std::to_string(refusing.port()) + "/", {});
  answering.join();
  EXPECT_EQ(refused.ok() ? "" : refused.error(), "WebSocket 握手被拒绝：HTTP 403");

  for (const char* bad : {"http://127.0.0.1/", "wss://", "ws://", "not a url"}) {
    auto r = ws::connect(bad, {});
    EXPECT_TRUE(!r.ok() && r.error().starts_with("WebSocket 地址无效")) << bad;
  }

  uint16_t port = 0;
  auto held = core::bind_free_loopback_port(port);  // bound, never listening: refuses
  ASSERT_TRUE(held.ok());
  auto down = ws::connect("ws://127.0.0.1:" + std::to_string(port) + "/", {});
  EXPECT_TRUE(!down.ok() && down.error().starts_with("WebSocket 无法连接")) << (down.ok() ? "" : down.error());
}

}  // namespace
}  // namespace quelt_test
