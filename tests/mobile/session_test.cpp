// The phone session over a real WebSocket on loopback: authentication, the queued and direct
// frames, the peer reset, the binary-drop rule, the ends (generation, pairing, silence, no hello,
// oversize, a displaced relay), what a socket may send before its hello, and what net must do
// under it (half frames, unmasked frames).
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <thread>

#include "config/config.hpp"
#include "mobile/frames.hpp"
#include "phone_link.hpp"
#include "state/app_state.hpp"
#include "support/temp_home.hpp"
#include "support/ui_capture.hpp"
#include "terminals/phone.hpp"

using namespace quelt_lib::mobile;
using namespace std::chrono_literals;
using quelt_test::ConnectionThread;
using quelt_test::FakeClock;
using quelt_test::hello;
using quelt_test::next_text;

namespace {

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    forget_mobile_creds();
    token = mobile_token();
  }
  void TearDown() override { forget_mobile_creds(); }

  size_t clients() {
    std::lock_guard lock(handles.mobile->clients->mu);
    return handles.mobile->clients->value.size();
  }
  OutboundSender only_client() {
    std::lock_guard lock(handles.mobile->clients->mu);
    return handles.mobile->clients->value.empty() ? nullptr : handles.mobile->clients->value.begin()->second;
  }
  // Authenticates and takes the three answers of a hello.
  void authenticate(quelt_lib::net::ws::Connection& phone) {
    ASSERT_TRUE(phone.send_text(hello(token)));
    EXPECT_EQ(next_text(phone), ok_frame("hello"));
    EXPECT_EQ(next_text(phone), sessions_frame(handles));
    EXPECT_EQ(next_text(phone), queues_frame(*handles.mobile));
  }

  // A phone connected to `server` that has said hello; null when it could not connect.
  std::unique_ptr<quelt_lib::net::ws::Connection> authenticated_phone(const ConnectionThread& server) {
    auto phone = quelt_test::connect_phone(server.port());
    if (phone) authenticate(*phone);
    return phone;
  }

  quelt_test::TempHome home;
  GatewayHandles handles{std::make_shared<MobileState>(), nullptr, nullptr};
  FakeClock clock;
  std::string token;
};

}  // namespace

TEST_F(SessionTest, PingIsAnsweredBeforeHelloAndAnythingElseEndsTheSession) {
  ConnectionThread server(handles, clock);
  auto phone = quelt_test::connect_phone(server.port());
  ASSERT_TRUE(phone);
  ASSERT_TRUE(phone->send_text(R"({"type":"ping"})"));
  EXPECT_EQ(next_text(*phone), R"({"type":"pong"})");
  ASSERT_TRUE(phone->send_text(R"({"type":"list"})"));
  EXPECT_EQ(next_text(*phone), R"({"message":"未鉴权","type":"error"})");
  EXPECT_TRUE(quelt_test::ended(*phone));
  EXPECT_TRUE(server.ends_within(2s));
}

TEST_F(SessionTest, AWrongTokenIsRefusedAndEndsTheSession) {
  ConnectionThread server(handles, clock);
  auto phone = quelt_test::connect_phone(server.port());
  ASSERT_TRUE(phone);
  ASSERT_TRUE(phone->send_text(hello(token + "x")));
  EXPECT_EQ(next_text(*phone), R"({"message":"鉴权失败","type":"error"})");
  EXPECT_TRUE(quelt_test::ended(*phone));
  EXPECT_EQ(clients(), 0u);
}

TEST_F(SessionTest, ARepeatedHelloIsAnsweredAgainAndKeepsOneEntry) {
  ConnectionThread server(handles, clock);
  auto phone = authenticated_phone(server);
  ASSERT_TRUE(phone);
  EXPECT_EQ(clients(), 1u);
  authenticate(*phone);
  EXPECT_EQ(clients(), 1u);
  ASSERT_TRUE(phone->send_text(R"(["list"])"));
  EXPECT_EQ(next_text(*phone), sessions_frame(handles));
  EXPECT_EQ(next_text(*phone), queues_frame(*handles.mobile));
  phone.reset();
  EXPECT_TRUE(server.ends_within(3s));
  EXPECT_EQ(clients(), 0u);
}

TEST_F(SessionTest, AVideoHelloGetsOkOnlyAndNoEntryInTheConnectionTable) {
  ConnectionThread server(handles, clock);
  auto phone = quelt_test::connect_phone(server.port());
  ASSERT_TRUE(phone);
  ASSERT_TRUE(phone->send_text(hello(token, R"(,"kind":"video","link":"L1")")));
  EXPECT_EQ(next_text(*phone), ok_frame("hello"));
  EXPECT_EQ(clients(), 0u);
  {
    std::lock_guard lock(handles.mobile->videoLinks->mu);
    EXPECT_EQ(handles.mobile->videoLinks->value.count("L1"), 1u);
  }
  broadcast_to_mobile(*handles.mobile, pong_frame());
  ASSERT_TRUE(phone->send_text(R"({"type":"ping"})"));
  EXPECT_EQ(next_text(*phone), pong_frame());  // the ping's answer, not a broadcast
  phone.reset();
  ASSERT_TRUE(server.ends_within(3s));
  std::lock_guard lock(handles.mobile->videoLinks->mu);
  EXPECT_TRUE(handles.mobile->videoLinks->value.empty());
}

// Nothing queued for the peer that left reaches the next one.
TEST_F(SessionTest, APeerResetDropsEveryQueuedFrameAndAsksForHelloAgain) {
  // A long read keeps what other threads queue waiting until the phone's next message.
  ConnectionThread server(handles, clock, 3s, false);
  auto phone = authenticated_phone(server);
  ASSERT_TRUE(phone);
  OutboundSender out = only_client();
  ASSERT_TRUE(out);
  std::this_thread::sleep_for(50ms);
  const Sorted none = Sorted::object();
  out->send_text(git_diff_frame("r1", "t", "/p", none));
  out->send_text(fs_ok_frame("create", "/p/a"));
  out->send_text(git_diff_frame("r2", "t", "/p", none));
  out->send_text(tunnel_error_frame("x"));
  ASSERT_TRUE(phone->send_text(R"({"type":"peer-offline"})"));
  for (int i = 0; i < 200 && clients() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(clients(), 0u);
  EXPECT_FALSE(out->send_text(tunnel_error_frame("late")));  // the old peer's channel is closed
  ASSERT_TRUE(phone->send_text(R"({"type":"list"})"));
  EXPECT_EQ(next_text(*phone), error_frame("未鉴权"));
  EXPECT_TRUE(quelt_test::ended(*phone));
}

TEST_F(SessionTest, OfBinaryFramesQueuedInOnePassOnlyTheNewestIsWritten) {
  ConnectionThread server(handles, clock, 3s, false);
  auto phone = authenticated_phone(server);
  ASSERT_TRUE(phone);
  OutboundSender out = only_client();
  ASSERT_TRUE(out);
  std::this_thread::sleep_for(50ms);
  out->send({OutboundKind::Binary, "b1"});
  out->send_text("t1");
  out->send({OutboundKind::Binary, "b2"});
  out->send_text("t2");
  ASSERT_TRUE(phone->send_text(R"({"type":"ping"})"));
  for (const char* want : {"text:t1", "binary:b2", "text:t2", "text:{\"type\":\"pong\"}"}) {
    EXPECT_EQ(quelt_test::next_message(*phone), want);
  }
}

TEST_F(SessionTest, ANewGenerationOrANewPairingEndsTheSessionWithinAPass) {
  for (bool unbind : {false, true}) {
    SCOPED_TRACE(unbind ? "unbind" : "generation");
    token = mobile_token();
    ConnectionThread server(handles, clock);
    auto phone = authenticated_phone(server);
    ASSERT_TRUE(phone);
    if (unbind) {
      forget_mobile_creds();
    } else {
      handles.mobile->gatewayGen->fetch_add(1);
    }
    EXPECT_TRUE(server.ends_within(500ms));
    EXPECT_TRUE(quelt_test::ended(*phone));
    EXPECT_EQ(clients(), 0u);
  }
}

TEST_F(SessionTest, KeepAlivePingsAfter30sAndAnAnswerKeepsTheLinkOpen) {
  ConnectionThread server(handles, clock);
  auto phone = authenticated_phone(server);
  ASSERT_TRUE(phone);
  const uint64_t before = phone->control_frames_received();
  clock.advance(29s);
  std::this_thread::sleep_for(100ms);
  phone->read(50ms);
  EXPECT_EQ(phone->control_frames_received(), before);
  clock.advance(1s);
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (phone->control_frames_received() == before && std::chrono::steady_clock::now() < deadline) phone->read(20ms);
  EXPECT_EQ(phone->control_frames_received(), before + 1);  // net's client answered with a pong
  std::this_thread::sleep_for(100ms);
  clock.advance(61s);  // 91 s after the hello, but the pong came 61 s ago
  ASSERT_TRUE(phone->send_text(R"({"type":"ping"})"));
  EXPECT_EQ(next_text(*phone), pong_frame());
  EXPECT_FALSE(server.done());
}

TEST_F(SessionTest, APhoneThatNeverAnswersIsDroppedAfter90s) {
  ConnectionThread server(handles, clock);
  quelt_test::RawPeer peer = quelt_test::RawPeer::connect(server.port());
  peer.write(quelt_test::upgrade_request("/"));
  ASSERT_NE(peer.read_head().find("101"), std::string::npos);
  peer.write(quelt_test::frame(0x1, hello(token)));
  for (int answers = 0; answers < 3; ++answers) ASSERT_TRUE(peer.read_data_or_close());  // ok, sessions, queues
  clock.advance(30s);
  auto ping = peer.read_frame();
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->opcode, 0x9);
  testing::internal::CaptureStderr();
  clock.advance(60s);
  EXPECT_TRUE(server.ends_within(2s));
  EXPECT_NE(testing::internal::GetCapturedStderr().find(kSilentLine), std::string::npos);
}

TEST_F(SessionTest, ALinkWithoutHelloIsDroppedAfter30sEvenWhilePinging) {
  ConnectionThread server(handles, clock);
  auto phone = quelt_test::connect_phone(server.port());
  ASSERT_TRUE(phone);
  ASSERT_TRUE(phone->send_text(R"({"type":"ping"})"));
  EXPECT_EQ(next_text(*phone), pong_frame());
  clock.advance(29s);
  ASSERT_TRUE(phone->send_text(R"({"type":"ping"})"));
  EXPECT_EQ(next_text(*phone), pong_frame());
  clock.advance(1s);
  EXPECT_TRUE(server.ends_within(2s));
}

// Before its hello a LAN socket has 30 s from its accept, and nothing it sends but a hello moves
// that: relay control frames mean nothing on it, a ping is answered and changes nothing.
TEST_F(SessionTest, BeforeHelloOnlyAHelloStopsTheClockThatRunsFromTheStart) {
  struct Case {
    const char* name;
    std::vector<std::string> at29s;
  };
  const Case cases[] = {
      {"silence", {}},
      {"peer-online", {R"({"type":"peer-online"})"}},
      {"peer-offline", {R"({"type":"peer-offline"})"}},
      {"registered", {R"({"type":"registered"})"}},
      {"no message", {"{}", "[]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionThread server(handles, clock);
    auto phone = quelt_test::connect_phone(server.port());
    ASSERT_TRUE(phone);
    clock.advance(29s);
    for (const std::string& text : c.at29s) ASSERT_TRUE(phone->send_text(text));
    ASSERT_TRUE(phone->send_text(R"({"type":"ping"})"));
    EXPECT_EQ(next_text(*phone), pong_frame());
    clock.advance(2s);
    EXPECT_TRUE(server.ends_within(2s));
    EXPECT_TRUE(quelt_test::ended(*phone));
  }

  SCOPED_TRACE("a late request head");  // its wait counts too
  ConnectionThread server(handles, clock);
  quelt_test::RawPeer peer = quelt_test::RawPeer::connect(server.port());
  std::this_thread::sleep_for(50ms);
  clock.advance(29s);
  peer.write(quelt_test::upgrade_request("/"));
  ASSERT_NE(peer.read_head().find("101"), std::string::npos);
  clock.advance(2s);
  EXPECT_TRUE(server.ends_within(2s));
}

// A message of more than 64 KiB before the hello ends the session as soon as its frame headers
// say so, before its bytes are held; after the hello such a message is read as before.
TEST_F(SessionTest, BeforeHelloAMessageOver64KiBIsRefusedFromItsFrameHeaders) {
  std::string declared33MiB = {'\x81', '\xff'};
  for (int shift = 56; shift >= 0; shift -= 8) declared33MiB += static_cast<char>((uint64_t{33} << 20 >> shift) & 0xff);
  declared33MiB += std::string("\x01\x02\x03\x04", 4) + std::string(1024, 'x');
  const std::string piece(48 * 1024, 'x');
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"one frame of 33 MiB", declared33MiB},
      {"48 KiB fragments", quelt_test::frame(0x1, piece, false) + quelt_test::frame(0x0, piece, false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionThread server(handles, clock);
    quelt_test::RawPeer peer = quelt_test::RawPeer::connect(server.port());
    peer.write(quelt_test::upgrade_request("/"));
    ASSERT_NE(peer.read_head().find("101"), std::string::npos);
    peer.write(c.bytes);
    std::optional<quelt_test::Frame> close = peer.read_data_or_close(2s);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->opcode, 0x8);
    EXPECT_EQ(close->close_code(), 1009);
    ::shutdown(peer.fd(), SHUT_WR);
    EXPECT_TRUE(server.ends_within(5s));
  }

  ConnectionThread server(handles, clock);
  auto phone = authenticated_phone(server);
  ASSERT_TRUE(phone);
  ASSERT_TRUE(phone->send_text(std::string(1 << 20, ' ') + "{}"));
  ASSERT_TRUE(phone->send_text(R"({"type":"ping"})"));
  EXPECT_EQ(next_text(*phone), pong_frame());
}

TEST_F(SessionTest, HalfAFrameWaitsForTheRestAcrossPasses) {
  ConnectionThread server(handles, clock);
  quelt_test::RawPeer peer = quelt_test::RawPeer::connect(server.port());
  peer.write(quelt_test::upgrade_request("/"));
  ASSERT_NE(peer.read_head().find("101"), std::string::npos);
  const std::string whole = quelt_test::frame(0x1, hello(token));
  peer.write(whole.substr(0, whole.size() / 2));
  std::this_thread::sleep_for(150ms);  // several 20 ms reads time out meanwhile
  peer.write(whole.substr(whole.size() / 2));
  auto ok = peer.read_data_or_close();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->payload, ok_frame("hello"));
}

TEST_F(SessionTest, WhatEndsTheSessionOnTheWire) {
  struct Case {
    const char* name;
    std::string frame;
    bool displacedLine;
    uint16_t closeCode;  // of net's close frame; 0: the session ends without one of its own kind
  };
  const std::string big(kMaxPhoneMessage + 1, 'x');
  const Case cases[] = {
      {"unmasked frame", quelt_test::frame(0x1, R"({"type":"ping"})", true, false), false, 1002},
      {"message above the limit", quelt_test::frame(0x1, big), false, 1009},
      {"displaced", quelt_test::frame(0x8, quelt_test::close_payload(kDisplacedCloseCode)), true, kDisplacedCloseCode},
      {"relay error", quelt_test::frame(0x1, R"({"type":"error"})"), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionThread server(handles, clock);
    quelt_test::RawPeer peer = quelt_test::RawPeer::connect(server.port());
    peer.write(quelt_test::upgrade_request("/"));
    ASSERT_NE(peer.read_head().find("101"), std::string::npos);
    testing::internal::CaptureStderr();
    try {
      peer.write(c.frame);
    } catch (const std::runtime_error&) {
      // the gateway stopped reading part way through the big one
    }
    if (c.closeCode != 0) {
      std::optional<quelt_test::Frame> close = peer.read_data_or_close();
      ASSERT_TRUE(close);
      EXPECT_EQ(close->opcode, 0x8);
      EXPECT_EQ(close->close_code(), c.closeCode);
    }
    // A phone's browser ends the TCP connection after the closing handshake.
    ::shutdown(peer.fd(), SHUT_WR);
    EXPECT_TRUE(server.ends_within(5s));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find(kDisplacedLine) != std::string::npos, c.displacedLine) << err;
  }
}

// The dispatch table's handler attaches tabs (as the terminal handlers will); the loop writes their
// output as it comes, and the end of the connection releases every subscription and viewer count.
TEST_F(SessionTest, AttachedTabsStreamTheirOutputAndAreReleasedWhenThePhoneGoes) {
  auto app = std::make_shared<quelt_lib::AppState>(quelt_lib::Config{});
  handles.app = app;
  set_phone_handler(MsgKind::Attach, [](PhoneSession& session, const ClientMsg& message) {
    const std::string& tab = message.text("tabId");
    quelt_lib::terminals::pty_mark_viewer(*session.handles.app, tab);
    session.viewing.insert(tab);
    session.attached.emplace(tab, quelt_lib::terminals::pty_attach_subscriber(*session.handles.app, tab));
  });
  UiCapture ui;
  quelt_lib::terminals::pty_mark_viewer(*app, "t2");  // the desktop's other viewer of t2
  {
    ConnectionThread server(handles, clock);
    auto phone = authenticated_phone(server);
    ASSERT_TRUE(phone);
    ASSERT_TRUE(phone->send_text(R"({"type":"attach","tabId":"t1"})"));
    ASSERT_TRUE(phone->send_text(R"({"type":"attach","tabId":"t2"})"));
    ASSERT_TRUE(phone->send_text(R"({"type":"ping"})"));
    EXPECT_EQ(next_text(*phone), pong_frame());
    {
      std::lock_guard lock(app->phoneSubscribers->mu);
      ASSERT_EQ(app->phoneSubscribers->value.size(), 2u);
      EXPECT_TRUE(app->phoneSubscribers->value["t1"].front().send("hi"));
    }
    EXPECT_EQ(next_text(*phone), quelt_lib::mobile::data_frame("t1", "hi"));
    phone.reset();
    ASSERT_TRUE(server.ends_within(3s));
  }
  set_phone_handler(MsgKind::Attach, {});
  {
    std::lock_guard lock(app->phoneSubscribers->mu);
    EXPECT_TRUE(app->phoneSubscribers->value.empty());
  }
  {
    std::lock_guard lock(app->phoneViewers->mu);
    EXPECT_EQ(app->phoneViewers->value.count("t1"), 0u);
    EXPECT_EQ(app->phoneViewers->value["t2"], 1u);
  }
  std::lock_guard lock(ui.mu);
  EXPECT_EQ(ui.events, std::vector<std::string>{R"(mobile-inbound {"kind":"refit","tabId":"t1"})"});
}
