// The relay links against the test relay: registration per connection, the pauses and what cuts
// them short, the host link's online flag, refused attempts, TLS; and the phone session over the
// relay: authentication, keep-alive, displacement, peer changes, the generation, unbinding.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "config/config.hpp"
#include "core/fs.hpp"
#include "core/loopback.hpp"
#include "mobile/commands.hpp"
#include "mobile/creds.hpp"
#include "mobile/frames.hpp"
#include "mobile/published.hpp"
#include "mobile/relay_link.hpp"
#include "phone_link.hpp"
#include "state/app_state.hpp"
#include "state/state_registry.hpp"
#include "support/command_body.hpp"
#include "support/temp_home.hpp"
#include "support/test_relay.hpp"
#include "terminals/phone.hpp"

using namespace quelt_lib::mobile;
using namespace std::chrono_literals;
using quelt_test::eventually;
using quelt_test::RelayPhone;
using quelt_test::TestRelay;

namespace {

// The pauses on a clock of the test's own: each step adds to `paused` at once.
struct PauseClock {
  // Pretended milliseconds, added on a link's thread while the test reads them, hence atomic. Most
  // tests compare two readings, so what earlier pauses added does not matter.
  std::atomic<int64_t> paused{0};
  // Advances the relay generation once this much was paused in total (0: never).
  std::atomic<int64_t> advanceAt{0};
  // Set in SetUp to the counter the links are handed, so that step() can end a link from inside
  // its own pause.
  Generation generation;
  void step(std::chrono::milliseconds d) {
    paused += d.count();
    // The comparison is on the running total, not on the one step: with advanceAt at 500, the step
    // that brings `paused` to 500 advances the generation before it returns, and a further step
    // would advance it again.
    if (advanceAt > 0 && paused >= advanceAt) generation->fetch_add(1);
    // A real millisecond per step keeps a pausing link from spinning and leaves the test thread
    // time to act between two steps.
    std::this_thread::sleep_for(1ms);
  }
};

// Fixture for links run on threads of the test. The threads use the members directly, so each must
// be joined before the fixture goes; TearDown does this after advancing the generation that ends
// them.
class RelayLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Forgetting first makes the two reads below yield a pairing of this test's own instead of one
    // left by an earlier test.
    forget_mobile_creds();
    token = mobile_token();
    room = mobile_room();
    pauses.generation = handles.mobile->relayGen;
    // Both hooks replace real time: pauses are counted by `pauses`, and the session's silence is
    // measured on `clock`, which moves when a test advances it. They have to be in place before a
    // link starts.
    options.sleep = [this](std::chrono::milliseconds d) { pauses.step(d); };
    options.session.now = [this] { return clock.now(); };
  }
  void TearDown() override {
    // The advance has to come before the joins: the links reconnect for as long as their
    // generation holds, so a join without it would wait forever.
    handles.mobile->relayGen->fetch_add(1);
    if (host.joinable()) host.join();
    if (video.joinable()) video.join();
    forget_mobile_creds();
  }

  void start_host(const std::string& url) {
    // Read here and not inside the thread. If the new thread read it, an advance made right after
    // start_host returns could be taken for the link's own generation, and the link would never
    // see that it was told to end.
    const uint64_t generation = handles.mobile->relayGen->load();
    host = std::thread([this, url, generation] {
      mobile_relay_host_thread(handles, url, handles.mobile->relayGen, handles.mobile->hostOnline, generation, options);
      // Set once the link function has returned, so it means the reconnecting loop is over and not
      // merely one connection.
      hostDone = true;
    });
  }
  void start_video(const std::string& url) {
    const uint64_t generation = handles.mobile->relayGen->load();
    video = std::thread([this, url, generation] {
      mobile_relay_video_thread(handles, url, handles.mobile->relayGen, generation, options);
    });
  }

  size_t clients() {
    // The table is changed by session threads, so even its size is read under the lock. Phones are
    // in it after a good hello; a refused phone and a video channel are not counted.
    std::lock_guard lock(handles.mobile->clients->mu);
    return handles.mobile->clients->value.size();
  }

  // A guest that has said hello and read its three answers, once the host link is in the room.
  std::unique_ptr<RelayPhone> paired_phone(const std::string& role = "guest") {
    return quelt_test::paired_relay_phone(relay, room, token, handles, role);
  }

  quelt_test::TempHome home;
  // There is no AppState by default. Tests that attach terminals or run commands put one into
  // handles.app before they start a link.
  GatewayHandles handles{std::make_shared<MobileState>(), nullptr, nullptr, nullptr};
  TestRelay relay;
  quelt_test::FakeClock clock;
  PauseClock pauses;
  RelayLinkOptions options;
  std::string token, room;
  std::thread host, video;
  std::atomic<bool> hostDone{false};
};

}  // namespace

TEST_F(RelayLinkTest, BothLinksRegisterWithTheHeldPairingAndAnUnpairMovesTheNextOnes) {
  start_host(relay.url());
  start_video(relay.url());
  ASSERT_TRUE(relay.wait_registrations("host", 1));
  ASSERT_TRUE(relay.wait_registrations("host-video", 1));
  // The two links race to register, so the order of roles is open; room and token must be the same
  // for both.
  for (const auto& r : relay.registrations()) {
    EXPECT_EQ(r.room, room);
    EXPECT_EQ(r.token, token);
  }
  // The file changes under the running links: the pairing read once stays what they register.
  ASSERT_TRUE(write_mobile_creds({"token-2", "room-2"}));
  // A plain close makes each link come back by itself with no change of generation, which is what
  // lets the test see which pairing a reconnect uses.
  ASSERT_TRUE(relay.close_link(room, "host", 1000));
  ASSERT_TRUE(relay.close_link(room, "host-video", 1000));
  ASSERT_TRUE(relay.wait_registrations("host", 2));
  ASSERT_TRUE(relay.wait_registrations("host-video", 2));
  auto all = relay.registrations();
  // Entries 0 and 1 are the first registrations and were checked above; 2 and 3 are the
  // reconnects, in either order.
  for (size_t i = 2; i < all.size(); ++i) {
    EXPECT_EQ(all[i].room, room) << all[i].role;
    EXPECT_EQ(all[i].token, token) << all[i].role;
  }
  // Unpairing moves it on: the sessions under the old pairing end, and the next connection of
  // each takes the new one.
  forget_mobile_creds();
  // Read after the forget, these are the new pairing. Entries 4 and 5 of the registrations have to
  // carry it, while the entries before them keep the old one.
  const std::string newToken = mobile_token(), newRoom = mobile_room();
  ASSERT_NE(newToken, token);
  ASSERT_TRUE(relay.wait_registrations("host", 3));
  ASSERT_TRUE(relay.wait_registrations("host-video", 3));
  all = relay.registrations();
  for (size_t i = 4; i < all.size(); ++i) {
    EXPECT_EQ(all[i].room, newRoom) << all[i].role;
    EXPECT_EQ(all[i].token, newToken) << all[i].role;
  }
  // Whichever link connected first, the first frame the relay received has to be a registration.
  const auto first = relay.frames().front();
  EXPECT_EQ(quelt_lib::core::json::parse(first.data)->find("type")->str(), "register");
}

TEST_F(RelayLinkTest, PausesAfterAnErrorADisplacementAndAPlainEnd) {
  struct Case {
    const char* name;
    uint16_t closeCode;  // 0: the next attempt is refused
    int64_t pauseMs;
  };
  const Case cases[] = {{"plain end", 1000, 3000}, {"displaced", 4000, 60'000}, {"error", 0, 3000}};
  start_host(relay.url());
  size_t registered = 1;
  ASSERT_TRUE(relay.wait_registrations("host", registered));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken while the link is connected and not pausing. The next registration comes after the
    // pause has ended, so the difference is exactly the pauses in between.
    const int64_t before = pauses.paused;
    if (c.closeCode != 0) {
      ASSERT_TRUE(relay.close_link(room, "host", c.closeCode));
      ASSERT_TRUE(relay.wait_registrations("host", ++registered));
      EXPECT_EQ(pauses.paused - before, c.pauseMs);
    } else {
      // One refused attempt after a plain end, then the relay takes the next one.
      relay.set_refusing(true);
      ASSERT_TRUE(relay.close_link(room, "host", 1000));
      ASSERT_TRUE(eventually([&] { return relay.refused_attempts() == 1; }, 5s));
      // Lifted while the link sits in its second pause. The count is then 3000 for the plain end
      // plus 3000 for the refused attempt, 6000 together.
      relay.set_refusing(false);
      ASSERT_TRUE(relay.wait_registrations("host", ++registered));
      EXPECT_EQ(pauses.paused - before, 3000 + c.pauseMs);
    }
  }
}

// Runs the link once per close code, since the short and the long pause must both give way to an
// advance. The advance comes from the pause clock, in the middle of the pause.
TEST_F(RelayLinkTest, AnAdvanceCutsEveryPauseShortAndEndsTheLink) {
  for (uint16_t code : {uint16_t{1000}, uint16_t{4000}}) {
    SCOPED_TRACE(code);
    // Reset before the start: the first run leaves it true, and the wait below would then pass at
    // once in the second.
    hostDone = false;
    // advanceAt is compared with the total, so the total has to start at zero in each run for the
    // advance to fall 500 ms into the pause.
    pauses.paused = 0;
    pauses.advanceAt = 500;
    start_host(relay.url());
    const size_t before = relay.registrations().size();
    ASSERT_TRUE(eventually([&] { return relay.online(room, "host"); }));
    ASSERT_TRUE(relay.close_link(room, "host", code));
    ASSERT_TRUE(eventually([&] { return hostDone.load(); }));
    // Besides ending the run, the join frees `host` for the next start: assigning to a std::thread
    // that is still joinable terminates the program.
    host.join();
    EXPECT_EQ(pauses.paused, 500);  // stopped at the first step past the advance
    EXPECT_EQ(relay.registrations().size(), before + 1);
    EXPECT_FALSE(handles.mobile->hostOnline->load());
  }
}

TEST_F(RelayLinkTest, HostOnlineFromRegistrationToTheEndOfTheLink) {
  EXPECT_FALSE(handles.mobile->hostOnline->load());
  std::atomic<bool> sawOfflineInPause{false};
  // Replaced before the link starts. The hook runs on the link's thread during a pause, the one
  // moment at which the flag can be seen down between two registrations.
  options.sleep = [this, &sawOfflineInPause](std::chrono::milliseconds d) {
    if (!handles.mobile->hostOnline->load()) sawOfflineInPause = true;
    pauses.step(d);
  };
  start_host(relay.url());
  ASSERT_TRUE(eventually([&] { return handles.mobile->hostOnline->load(); }));
  // The host's flag and the relay's table are updated on different threads, so both are awaited
  // before the relay is asked to close the link.
  ASSERT_TRUE(eventually([&] { return relay.online(room, "host"); }));
  ASSERT_TRUE(relay.close_link(room, "host", 1000));
  ASSERT_TRUE(relay.wait_registrations("host", 2));
  EXPECT_TRUE(sawOfflineInPause);
  ASSERT_TRUE(eventually([&] { return handles.mobile->hostOnline->load(); }));
  // The video link never touches it.
  start_video(relay.url());
  ASSERT_TRUE(relay.wait_registrations("host-video", 1));
  handles.mobile->relayGen->fetch_add(1);
  ASSERT_TRUE(eventually([&] { return !handles.mobile->hostOnline->load(); }));
}

TEST_F(RelayLinkTest, EachRefusedAttemptWritesOneLine) {
  relay.set_refusing(true);
  // Capturing starts before the link does, so that the line of the very first attempt is counted
  // too.
  testing::internal::CaptureStderr();
  start_host(relay.url());
  ASSERT_TRUE(eventually([&] { return relay.upgrade_attempts() >= 3; }));
  handles.mobile->relayGen->fetch_add(1);
  // Joined before the captured text is read: no attempt is then under way whose line could still
  // be missing from the count.
  host.join();
  const std::string err = testing::internal::GetCapturedStderr();
  size_t lines = 0;
  // Counts occurrences by searching again from one character past the last hit. The number must
  // equal the relay's own count of attempts, whatever that has reached by now.
  for (size_t at = err.find(kRelayEndedLine); at != std::string::npos; at = err.find(kRelayEndedLine, at + 1)) ++lines;
  EXPECT_EQ(static_cast<int>(lines), relay.upgrade_attempts()) << err;
  EXPECT_NE(err.find("HTTP 503"), std::string::npos) << err;
  EXPECT_FALSE(handles.mobile->hostOnline->load());
}

TEST_F(RelayLinkTest, ABlankUrlStartsNothingAndOneGenerationStartsOnce) {
  // The last of these characters is the ideographic space U+3000, so trimming has to know more
  // than ASCII blanks for this URL to count as blank.
  start_relay_links(handles, " \t\u3000 ");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(relay.upgrade_attempts(), 0);
  // Two racing starts under one generation: one pair of links.
  // Detached links: options of their own, which outlive the test.
  std::thread a([&] { start_relay_links(handles, relay.url()); });
  // The padded address has to be trimmed to work at all, and whichever of the two starts comes
  // second finds the generation already started.
  std::thread b([&] { start_relay_links(handles, " " + relay.url() + " "); });
  a.join();
  b.join();
  ASSERT_TRUE(relay.wait_registrations("host", 1));
  ASSERT_TRUE(relay.wait_registrations("host-video", 1));
  std::this_thread::sleep_for(300ms);
  // One host and one host-video registration. Two pairs would give 4; the wait before this gives a
  // surplus pair time to show up.
  EXPECT_EQ(relay.registrations().size(), 2u);
  // A restart is an advance and a start in one step: the old pair goes, one new pair comes.
  restart_relay_links(handles, relay.url());
  ASSERT_TRUE(relay.wait_registrations("host", 2));
  ASSERT_TRUE(relay.wait_registrations("host-video", 2));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(relay.registrations().size(), 4u);
}

TEST_F(RelayLinkTest, WssWithTheTestCaRegistersAndAWrongNameIsRefusedAndRetried) {
  TestRelay secure({.tls = true});
  // Set before the link starts, so that both runs trust the test CA and differ in nothing but the
  // host name in the URL.
  options.extraCaFile = secure.ca_file();
  testing::internal::CaptureStderr();
  start_host("wss://127.0.0.1:" + std::to_string(secure.tls_port()));
  // A second failure shows that a failed handshake is retried like other errors and does not end
  // the link.
  ASSERT_TRUE(eventually([&] { return secure.tls_failures() >= 2; }));
  handles.mobile->relayGen->fetch_add(1);
  host.join();
  const std::string err = testing::internal::GetCapturedStderr();
  // The Chinese text says that the TLS handshake failed. Together with the prefix it shows that a
  // refused certificate is reported through the same line as other ended connections.
  EXPECT_NE(err.find(std::string(kRelayEndedLine) + "WebSocket TLS 握手失败"), std::string::npos) << err;
  EXPECT_TRUE(secure.registrations().empty());

  start_host("wss://localhost:" + std::to_string(secure.tls_port()));
  ASSERT_TRUE(secure.wait_registrations("host", 1));
  EXPECT_EQ(secure.registrations()[0].token, token);
  // The name from the URL also has to be sent in the TLS handshake, where servers use it to choose
  // their certificate.
  EXPECT_EQ(secure.last_server_name(), "localhost");
}

// ---- The session over the relay ---------------------------------------------------------------

TEST_F(RelayLinkTest, BeforeHelloOnlyPingIsServedAndWrongTokensOfEveryLengthAreRefused) {
  start_host(relay.url());
  ASSERT_TRUE(eventually([&] { return relay.online(room, "host"); }));
  {
    auto phone = RelayPhone::connect(relay.url(), room);
    ASSERT_TRUE(phone);
    ASSERT_TRUE(phone->send(R"({"type":"ping"})"));
    EXPECT_EQ(phone->next_containing("pong"), pong_frame());
    ASSERT_TRUE(phone->send(R"({"type":"list"})"));
    EXPECT_EQ(phone->next_containing("error"), error_frame(kNotAuthenticated));
    // The early request costs the host its session: the phone sees the host leave right after the
    // error. The link then has to register again before another phone can be served.
    EXPECT_EQ(phone->next_containing("peer-offline"), R"({"type":"peer-offline"})");
  }
  // Four ways to be wrong: empty, one character short, one too long, and the right length with a
  // first character that differs, whichever letter the token starts with. A comparison that stops
  // at the shorter length would let some of these through.
  const std::string wrong[] = {"", token.substr(0, token.size() - 1), token + "0",
                               std::string(token.size(), token[0] == 'a' ? 'b' : 'a')};
  // Registration 1 was used up by the early request above, so the first wrong token waits for
  // number 2. Each refusal ends a session in turn, giving 2, 3, 4 and 5.
  size_t registered = 2;
  for (const std::string& t : wrong) {
    SCOPED_TRACE(t);
    ASSERT_TRUE(relay.wait_registrations("host", registered++));
    ASSERT_TRUE(eventually([&] { return relay.online(room, "host"); }));
    auto phone = RelayPhone::connect(relay.url(), room);
    ASSERT_TRUE(phone);
    ASSERT_TRUE(phone->send(quelt_test::hello(t)));
    EXPECT_EQ(phone->next_containing("error"), error_frame(kAuthFailed));
    EXPECT_EQ(phone->next_containing("peer-offline"), R"({"type":"peer-offline"})");
    EXPECT_EQ(clients(), 0u);
  }
}

TEST_F(RelayLinkTest, AGoodHelloIsAnsweredInOrderAndAVideoHelloWithOkAlone) {
  start_host(relay.url());
  start_video(relay.url());
  auto phone = paired_phone();
  ASSERT_TRUE(phone);
  EXPECT_EQ(clients(), 1u);
  ASSERT_TRUE(eventually([&] { return relay.online(room, "host-video"); }));
  auto videoPhone = RelayPhone::connect(relay.url(), room, "guest-video");
  ASSERT_TRUE(videoPhone);
  ASSERT_TRUE(videoPhone->send(quelt_test::hello(token, R"(,"kind":"video","link":"L1")")));
  EXPECT_EQ(videoPhone->next_containing("\"ok\""), ok_frame("hello"));
  // The guest's hello is followed by session and queue frames; the video hello must not be, so the
  // channel has to stay quiet after its ok.
  EXPECT_TRUE(videoPhone->silent_for(200ms));
  EXPECT_EQ(clients(), 1u);
  // The video channel is filed under the link id from its hello, in a table apart from the phones.
  std::lock_guard lock(handles.mobile->videoLinks->mu);
  EXPECT_EQ(handles.mobile->videoLinks->value.count("L1"), 1u);
}

TEST_F(RelayLinkTest, AVideoChannelLosesItsRightsAndItsLinkOnAPeerChange) {
  start_video(relay.url());
  ASSERT_TRUE(eventually([&] { return relay.online(room, "host-video"); }));
  auto videoPhone = RelayPhone::connect(relay.url(), room, "guest-video");
  ASSERT_TRUE(videoPhone);
  ASSERT_TRUE(videoPhone->send(quelt_test::hello(token, R"(,"kind":"video","link":"L1")")));
  EXPECT_EQ(videoPhone->next_containing("\"ok\""), ok_frame("hello"));
  // Not the remote family: no answer, still connected.
  ASSERT_TRUE(videoPhone->send(R"({"type":"list"})"));
  ASSERT_TRUE(videoPhone->send(R"({"type":"ping"})"));
  // Messages are handled in order, so the pong being the very next text proves that the list
  // before it got no answer.
  EXPECT_EQ(videoPhone->next_text(), pong_frame());
  // Sent to the host side alone: the phone stays connected and can then show that its earlier
  // hello no longer counts.
  ASSERT_TRUE(relay.send_to(room, "host-video", R"({"type":"peer-offline"})"));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(handles.mobile->videoLinks->mu);
    return handles.mobile->videoLinks->value.empty();
  }));
  ASSERT_TRUE(videoPhone->send(R"({"type":"remoteList"})"));
  EXPECT_EQ(videoPhone->next_containing("error"), error_frame(kNotAuthenticated));
}

TEST_F(RelayLinkTest, KeepAlivePingsTheRelayAfter30sOfSilenceOnce) {
  start_host(relay.url());
  auto phone = paired_phone();
  ASSERT_TRUE(phone);
  const uint64_t before = relay.control_frames(room, "host");
  // The clock is moved by hand, so the real sleep after it is what gives the session rounds in
  // which it could wrongly ping.
  clock.advance(29s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(relay.control_frames(room, "host"), before);
  clock.advance(1s);
  ASSERT_TRUE(eventually([&] { return relay.control_frames(room, "host") == before + 1; }));
  // At 40 s of silence there must still be one ping: it is sent once per silence and not on each
  // round past 30 s.
  clock.advance(10s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(relay.control_frames(room, "host"), before + 1);
  // A frame from the phone starts the count again.
  ASSERT_TRUE(phone->send(R"({"type":"ping"})"));
  // The pong shows that the host has taken in the phone's frame. Moving the clock before that
  // could count the 30 s from the old silence.
  EXPECT_EQ(phone->next_containing("pong"), pong_frame());
  clock.advance(30s);
  ASSERT_TRUE(eventually([&] { return relay.control_frames(room, "host") == before + 2; }));
}

TEST_F(RelayLinkTest, SilenceEndsTheRelaySessionAfter90s) {
  start_host(relay.url());
  auto phone = paired_phone();
  ASSERT_TRUE(phone);
  testing::internal::CaptureStderr();
  clock.advance(90s);
  EXPECT_EQ(phone->next_containing("peer-offline"), R"({"type":"peer-offline"})");
  // The link comes back after the session has ended, so by the second registration the line about
  // the silence has been written and can be read.
  ASSERT_TRUE(relay.wait_registrations("host", 2));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(kSilentLine), std::string::npos) << err;
}

// Calls the session function itself, without the reconnecting loop around it, because its result
// is what tells a displacement from a plain end. The codes next to 4000 and the ordinary ones must
// not count.
TEST_F(RelayLinkTest, OnlyACloseWith4000IsADisplacement) {
  struct Case {
    uint16_t code;
    bool displaced;
  };
  for (const Case c : {Case{4000, true}, Case{1000, false}, Case{4001, false}, Case{1001, false}}) {
    SCOPED_TRACE(c.code);
    std::optional<quelt_lib::core::Result<bool>> ended;
    testing::internal::CaptureStderr();
    std::thread session([&] {
      ended = mobile_relay_session(handles, relay.url(), kHostRole, handles.mobile->relayGen,
                                   handles.mobile->relayGen->load(), handles.mobile->hostOnline, options);
    });
    ASSERT_TRUE(eventually([&] { return relay.online(room, "host"); }));
    ASSERT_TRUE(relay.close_link(room, "host", c.code));
    session.join();
    const std::string err = testing::internal::GetCapturedStderr();
    // Written by the session thread and read after the join. A close by the relay is a good
    // result, not an error; the value inside says whether it was a displacement.
    ASSERT_TRUE(ended && *ended) << (ended ? ended->error() : "");
    EXPECT_EQ(**ended, c.displaced);
    EXPECT_EQ(err.find(kDisplacedLine) != std::string::npos, c.displaced) << err;
    // Otherwise the next round could take the old entry for its own link and close a connection
    // that is already gone.
    ASSERT_TRUE(eventually([&] { return !relay.online(room, "host"); }));
  }
}

TEST_F(RelayLinkTest, ThePhoneAfterAPeerChangeGetsNothingOfTheOneBefore) {
  auto app = std::make_shared<quelt_lib::AppState>(quelt_lib::Config{});
  handles.app = app;
  set_phone_handler(MsgKind::Attach, [](PhoneSession& session, const ClientMsg& message) {
    session.attached.emplace(message.text("tabId"),
                             quelt_lib::terminals::pty_attach_subscriber(*session.handles.app, message.text("tabId")));
  });
  auto subscribers = [&] {
    std::lock_guard lock(app->phoneSubscribers->mu);
    return app->phoneSubscribers->value.size();
  };
  // A job of the first phone that keeps sending until its channel refuses.
  std::atomic<bool> jobEnded{false};
  set_phone_handler(MsgKind::ListQuota, [&](PhoneSession& s, const ClientMsg&) {
    // The thread takes its own copy of the sending end, so it can outlive the session. It refers
    // to a local of this test, which is why the test waits for jobEnded.
    std::thread([sender = s.outbound, &jobEnded] {
      while (sender->send_text(R"({"type":"dlChunk","reqId":"old","data":"AAAA"})")) std::this_thread::sleep_for(1ms);
      jobEnded = true;
    }).detach();
  });
  start_host(relay.url());
  {
    auto first = paired_phone();
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->send(R"({"type":"attach","tabId":"t1"})"));
    ASSERT_TRUE(first->send(R"({"type":"listQuota"})"));
    EXPECT_NE(first->next_containing("dlChunk"), "");
    // The attach was sent before the quota request, so by the time a chunk arrives the
    // subscription is in place.
    EXPECT_EQ(subscribers(), 1u);
  }  // gone: the relay tells the host "peer-offline"
  ASSERT_TRUE(eventually([&] { return jobEnded.load(); }));
  EXPECT_EQ(clients(), 0u);
  EXPECT_TRUE(eventually([&] { return subscribers() == 0; }));  // detached with the peer
  auto second = RelayPhone::connect(relay.url(), room);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->send(R"({"type":"list"})"));
  // The hello of the first phone must not carry over to the next one in the same room.
  EXPECT_EQ(second->next_containing("error"), error_frame(kNotAuthenticated));
  set_phone_handler(MsgKind::ListQuota, {});
  set_phone_handler(MsgKind::Attach, {});
  // The session ended on the early request; the link comes back and the next phone pairs cleanly.
  ASSERT_TRUE(relay.wait_registrations("host", 2));
  second.reset();
  auto third = paired_phone();
  ASSERT_TRUE(third);
  // A chunk of the first phone's job still queued somewhere would surface here.
  EXPECT_TRUE(third->silent_for(200ms));
}

TEST_F(RelayLinkTest, AGenerationChangeEndsTheRelaySessionWithinARound) {
  start_host(relay.url());
  auto phone = paired_phone();
  ASSERT_TRUE(phone);
  const auto before = std::chrono::steady_clock::now();
  handles.mobile->relayGen->fetch_add(1);
  EXPECT_EQ(phone->next_containing("peer-offline", 1s), R"({"type":"peer-offline"})");
  // Measured in real time, since the fake clock stands still: the session has to notice the
  // advance by itself, with no frame arriving to wake it.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);
  ASSERT_TRUE(eventually([&] { return hostDone.load(); }));
  EXPECT_EQ(clients(), 0u);
}

TEST_F(RelayLinkTest, LanAndRelayPhonesAreInTheConnectionTableAtOnce) {
  start_host(relay.url());
  auto relayPhone = paired_phone();
  ASSERT_TRUE(relayPhone);
  quelt_test::ConnectionThread lan(handles, clock);
  auto lanPhone = quelt_test::connect_phone(lan.port());
  ASSERT_TRUE(lanPhone);
  ASSERT_TRUE(lanPhone->send_text(quelt_test::hello(token)));
  EXPECT_EQ(quelt_test::next_text(*lanPhone), ok_frame("hello"));
  EXPECT_EQ(quelt_test::next_text(*lanPhone), sessions_frame(handles));
  EXPECT_EQ(quelt_test::next_text(*lanPhone), queues_frame(*handles.mobile));
  ASSERT_TRUE(eventually([&] { return clients() == 2; }));
  // One call has to reach both phones, though one is behind a LAN socket and the other behind the
  // relay.
  broadcast_to_mobile(*handles.mobile, R"({"type":"both"})");
  EXPECT_EQ(relayPhone->next_containing("both"), R"({"type":"both"})");
  EXPECT_EQ(quelt_test::next_text(*lanPhone), R"({"type":"both"})");
  lanPhone.reset();
  ASSERT_TRUE(lan.ends_within(3s));
}

// Unbinding ends every session, LAN and relay; the links register at once under the new pairing;
// the LAN listener keeps serving.
TEST_F(RelayLinkTest, UnbindDropsLanAndRelayPhonesAndTheLinksComeBackUnderTheNewPairing) {
  auto app = std::make_shared<quelt_lib::AppState>(quelt_lib::Config{});
  {
    std::lock_guard lock(app->config.mu);
    // The unbind command is handed the registry and no address, so the relay settings it restarts
    // the links from are put into the managed app's config.
    app->config.value.settings.mobileRelayEnabled = true;
    app->config.value.settings.mobileRelayUrl = relay.url();
  }
  install_mobile_commands();
  quelt_lib::StateRegistry registry;
  ASSERT_TRUE(registry.manage(handles.mobile));
  ASSERT_TRUE(registry.manage(app));
  handles.app = app;
  // Detached links: options of their own, which outlive the test.
  start_relay_links(handles, relay.url());
  ASSERT_TRUE(relay.wait_registrations("host", 1));
  auto relayPhone = paired_phone();
  ASSERT_TRUE(relayPhone);

  uint16_t port = 0;
  auto bound = quelt_lib::core::bind_free_loopback_port(port);
  ASSERT_TRUE(bound.ok());
  // Binding served to find a free port number; it is released so that the listener can bind the
  // same one.
  bound->reset();
  GatewayOptions gateway;
  gateway.bindAddress = "127.0.0.1";
  std::thread listener([&] { run_mobile_gateway_listener(handles, 0, port, gateway); });
  ASSERT_TRUE(eventually([&] { return quelt_lib::core::loopback_port_answers(port, 100ms); }));
  auto lanPhone = quelt_test::connect_phone(port);
  ASSERT_TRUE(lanPhone);
  ASSERT_TRUE(lanPhone->send_text(quelt_test::hello(token)));
  EXPECT_EQ(quelt_test::next_text(*lanPhone), ok_frame("hello"));
  ASSERT_TRUE(eventually([&] { return clients() == 2; }));

  ASSERT_TRUE(quelt_test::call_body("mobile_unbind", "{}", registry));
  EXPECT_TRUE(quelt_test::ended(*lanPhone, 2s));
  EXPECT_EQ(relayPhone->next_containing("peer-offline"), R"({"type":"peer-offline"})");
  ASSERT_TRUE(eventually([&] { return clients() == 0; }));
  auto status = quelt_lib::core::json::parse(quelt_test::answer_text(quelt_test::call_body("mobile_status", "{}", registry)));
  ASSERT_TRUE(status);
  const std::string newToken = status->find("token")->str(), newRoom = status->find("relayRoom")->str();
  EXPECT_NE(newToken, token);
  EXPECT_NE(newRoom, room);
  EXPECT_EQ(status->find("connCount")->uint_value(), 0u);
  ASSERT_TRUE(relay.wait_registrations("host", 2));
  ASSERT_TRUE(relay.wait_registrations("host-video", 2));
  const auto all = relay.registrations();
  // The links register in either order, so the last two entries are checked for the room and not
  // for their roles.
  EXPECT_EQ(all.back().room, newRoom);
  EXPECT_EQ(all.back().token, newToken);
  EXPECT_EQ(all[all.size() - 2].room, newRoom);

  // The old token is refused on the listener that still runs; the new one pairs.
  auto again = quelt_test::connect_phone(port);
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->send_text(quelt_test::hello(token)));
  EXPECT_EQ(quelt_test::next_text(*again), error_frame(kAuthFailed));
  auto fresh = quelt_test::connect_phone(port);
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(fresh->send_text(quelt_test::hello(newToken)));
  EXPECT_EQ(quelt_test::next_text(*fresh), ok_frame("hello"));
  fresh.reset();
  // The listener watches its own generation, which the unbind left alone; without this advance the
  // join would not return.
  handles.mobile->gatewayGen->fetch_add(1);
  listener.join();
  // The links the unbind started run on detached threads: stopped, and given a round to end.
  handles.mobile->relayGen->fetch_add(1);
  std::this_thread::sleep_for(200ms);
}
