// A phone's terminal and session requests through the test relay into the relay session: attach
// and detach with their tails, events and viewer marks, live output, typed input and Ctrl-C,
// pictures, session lists, history and projects.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "config/config.hpp"
#include "core/fs.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "mobile/creds.hpp"
#include "mobile/frames.hpp"
#include "mobile/handlers.hpp"
#include "mobile/published.hpp"
#include "mobile/relay_link.hpp"
#include "mobile/session.hpp"
#include "phone_link.hpp"
#include "pty/pty_session.hpp"
#include "agy/agy_fixture.hpp"
#include "state/app_state.hpp"
#include "support/test_relay.hpp"
#include "support/ui_capture.hpp"
#include "terminals/engineering_link.hpp"
#include "terminals/phone.hpp"
#include "tunnel/tunnel_state.hpp"

using namespace quelt_lib::mobile;
using namespace std::chrono_literals;
using quelt_test::eventually;
using quelt_test::RelayPhone;
namespace fs = std::filesystem;
namespace qc = quelt_lib::core;
using J = nlohmann::json;

namespace {

// The form in which the UI capture keeps an event: its name, a space, then the payload. Expected
// events are compared as whole strings.
std::string inbound(const std::string& payload) { return "mobile-inbound " + payload; }

// Fixture with a host link running from SetUp on, the real phone handlers installed and the
// desktop side replaced by recorders. Requests are handled on the link's thread, so tests wait for
// effects or for an answer before they look.
class RelayRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    install_phone_handlers();
    forget_mobile_creds();
    token = mobile_token();
    room = mobile_room();
    quelt_lib::terminals::EngineeringLink link;
    link.cancelContinuation = [this](const std::string& tab) {
      std::lock_guard lock(ui.mu);
      cancelAsked.push_back(tab);
      // Answers whether a continuation was waiting and clears it in one step, so a second cancel
      // finds nothing.
      return continuationPending.exchange(false);
    };
    link.emitState = [this](const std::string& tab) {
      std::lock_guard lock(ui.mu);
      ui.events.push_back("engineering-state " + tab);
    };
    quelt_lib::terminals::set_engineering_link(std::move(link));
    const uint64_t generation = handles.mobile->relayGen->load();
    host = std::thread([this, generation] {
      mobile_relay_host_thread(handles, relay.url(), handles.mobile->relayGen, handles.mobile->hostOnline, generation,
                               options);
    });
  }
  void TearDown() override {
    handles.mobile->relayGen->fetch_add(1);
    // Joined before the handlers and the engineering link are taken away: the link's thread may
    // still be using them, and the hooks point into this fixture.
    if (host.joinable()) host.join();
    forget_mobile_creds();
    quelt_lib::terminals::set_engineering_link({});
    // The session tests of this binary expect a bare table.
    for (size_t k = 0; k < kMsgKinds; ++k) {
      const auto kind = static_cast<MsgKind>(k);
      if (kind != MsgKind::List) set_phone_handler(kind, {});
    }
    install_add_project({});
    // These are the reading ends; the writing ends belong to the PtyWriter of each fake terminal.
    for (int fd : pipes) close(fd);
  }

  std::unique_ptr<RelayPhone> paired_phone() { return quelt_test::paired_relay_phone(relay, room, token, handles); }

  // Two separate counts: marks of phones viewing the tab, and live sending ends for its output.
  // They can differ, as when the tab's reader has gone but the phone's mark is still held.
  uint32_t viewers(const std::string& tab) { return quelt_test::phone_viewers(*app, tab); }
  size_t subscribers(const std::string& tab) { return quelt_test::phone_subscribers(*app, tab); }
  // What the tab's reader does with a chunk: hands it to every subscriber.
  void produce(const std::string& tab, const std::string& chunk) {
    std::lock_guard lock(app->phoneSubscribers->mu);
    for (auto& sub : app->phoneSubscribers->value[tab]) sub.send(chunk);
  }
  std::vector<std::string> events() {
    std::lock_guard lock(ui.mu);
    // Takes the events out, so each call returns what came since the last one and a later
    // comparison starts from nothing.
    return std::exchange(ui.events, {});
  }
  // Waits until `n` events came.
  std::vector<std::string> await_events(size_t n) {
    // The result of the wait is dropped on purpose: on a timeout the caller gets the events that
    // did come, and its comparison shows what is missing. The lock is released before events()
    // takes it again.
    eventually([&] {
      std::lock_guard lock(ui.mu);
      return ui.events.size() >= n;
    });
    return events();
  }
  // A terminal for the tab without a process: what is typed into it lands in a pipe.
  void fake_terminal(const std::string& tab) {
    int fds[2];
    // Non-blocking, so that typed() stops when the pipe is empty instead of hanging in read().
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    pipes.push_back(fds[0]);
    written[tab] = fds[0];
    auto session = std::make_shared<quelt_lib::pty::PtySession>();
    session->writer = std::make_unique<quelt_lib::pty::PtyWriter>(qc::UniqueFd(fds[1]));
    session->ptyGen = quelt_lib::pty::next_pty_gen();
    std::lock_guard lock(app->sessions->mu);
    app->sessions->value[tab] = session;
  }
  std::string typed(const std::string& tab) {
    std::string out;
    char buffer[4096];
    // Drains the pipe, so bytes are returned once. An empty pipe gives -1 and a closed one 0, and
    // both end the loop.
    for (ssize_t n; (n = ::read(written.at(tab), buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
    return out;
  }

  quelt_test::AgyHome agy;
  UiCapture ui;
  std::shared_ptr<quelt_lib::AppState> app = std::make_shared<quelt_lib::AppState>(quelt_lib::Config{});
  // Takes a copy of `app`, which therefore has to be declared before it.
  GatewayHandles handles{std::make_shared<MobileState>(), app, nullptr, std::make_shared<quelt_lib::tunnel::TunnelState>()};
  quelt_test::TestRelay relay;
  RelayLinkOptions options;
  std::string token, room;
  std::thread host;
  std::atomic<bool> continuationPending{false};
  std::vector<std::string> cancelAsked;  // under ui.mu
  std::vector<int> pipes;
  std::map<std::string, int> written;
};

}  // namespace

TEST_F(RelayRequests, AttachingTwiceGivesTwoTailsAndEventsButOneMarkAndOneLiveSubscription) {
  {
    // Stored before the phone attaches: this is the earlier output that each attach has to replay.
    std::lock_guard lock(app->outputTails->mu);
    app->outputTails->value["t"].append("earlier");
  }
  auto phone = paired_phone();
  ASSERT_TRUE(phone);
  const std::string tail = quelt_lib::mobile::data_frame("t", "earlier");
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(phone->send(R"({"type":"attach","tabId":"t"})"));
    EXPECT_EQ(phone->next_text(), tail);
  }
  auto got = await_events(2);
  ASSERT_EQ(got.size(), 2u);
  // Equal in full, so both carry the same connection id: the second attach counts as the same
  // viewer and not as a new one.
  EXPECT_EQ(got[0], got[1]);
  // The event is a name, a space and JSON; the text past the first space is the payload.
  const J first = J::parse(got[0].substr(got[0].find(' ') + 1));
  EXPECT_EQ(first["kind"], "serialize");
  EXPECT_EQ(first["tabId"], "t");
  EXPECT_TRUE(first["connId"].is_number_unsigned());
  EXPECT_EQ(viewers("t"), 1u);
  EXPECT_EQ(subscribers("t"), 1u);

  // Each chunk is one frame, in order, and only once.
  produce("t", "one");
  produce("t", "two");
  EXPECT_EQ(phone->next_text(), quelt_lib::mobile::data_frame("t", "one"));
  EXPECT_EQ(phone->next_text(), quelt_lib::mobile::data_frame("t", "two"));
  EXPECT_TRUE(phone->silent_for(200ms));

  // A tab never attached: detaching it changes nothing and says nothing.
  ASSERT_TRUE(phone->send(R"({"type":"detach","tabId":"never"})"));
  ASSERT_TRUE(phone->send(R"({"type":"detach","tabId":"t"})"));
  // The detaches are handled in order, so once "t" has no viewer the one for "never" is done as
  // well, and the single refit below cannot be hiding a second event.
  ASSERT_TRUE(eventually([&] { return viewers("t") == 0; }));
  EXPECT_EQ(subscribers("t"), 0u);
  EXPECT_EQ(await_events(1), std::vector<std::string>{inbound(R"({"kind":"refit","tabId":"t"})")});
  produce("t", "after");
  EXPECT_TRUE(phone->silent_for(200ms));
}

TEST_F(RelayRequests, ASecondViewerKeepsTheTabUntilItLeavesAndThenTheDesktopRefits) {
  // The relay holds one guest per room: the other phone is a session of the gateway's own.
  PhoneSession other;
  other.connId = next_connection_id();
  other.handles = handles;
  // Swallows the frames and reports them as sent. The test looks at the marks and events of this
  // session, not at its answers.
  other.direct = [](std::string) { return true; };
  // Dispatches on the test's own thread, so the effects are there when it returns and need no
  // waiting.
  auto other_sends = [&](const std::string& text) { dispatch_phone_message(other, *deserialize_client_msg(text)); };
  other_sends(R"({"type":"attach","tabId":"t"})");
  auto phone = paired_phone();
  ASSERT_TRUE(phone);
  ASSERT_TRUE(phone->send(R"({"type":"attach","tabId":"t"})"));
  ASSERT_TRUE(eventually([&] { return viewers("t") == 2; }));
  ASSERT_TRUE(phone->send(R"({"type":"detach","tabId":"t"})"));
  ASSERT_TRUE(eventually([&] { return viewers("t") == 1; }));
  EXPECT_EQ(subscribers("t"), 1u);
  EXPECT_TRUE(phone->silent_for(100ms));
  // Reading also empties the list: the serialize events of both attaches are gone before the last
  // detach is checked for exactly one refit.
  for (const std::string& e : events()) EXPECT_EQ(e.find("refit"), std::string::npos) << e;
  other_sends(R"({"type":"detach","tabId":"t"})");
  EXPECT_EQ(viewers("t"), 0u);
  EXPECT_EQ(subscribers("t"), 0u);
  EXPECT_EQ(events(), std::vector<std::string>{inbound(R"({"kind":"refit","tabId":"t"})")});

  // A phone that goes without detaching gives its mark back as its session ends.
  ASSERT_TRUE(phone->send(R"({"type":"attach","tabId":"u"})"));
  ASSERT_TRUE(eventually([&] { return viewers("u") == 1; }));
  // Takes the serialize event out first, so that the final comparison sees nothing but the refit.
  const std::vector<std::string> asked = await_events(1);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked[0].find("\"kind\":\"serialize\""), std::string::npos) << asked[0];
  phone.reset();
  handles.mobile->relayGen->fetch_add(1);
  host.join();
  ASSERT_TRUE(eventually([&] { return viewers("u") == 0; }));
  EXPECT_EQ(subscribers("u"), 0u);
  EXPECT_EQ(events(), std::vector<std::string>{inbound(R"({"kind":"refit","tabId":"u"})")});
}

TEST_F(RelayRequests, TypedBytesReachTheTerminalAndOnlyALoneCtrlCCancelsTheContinuation) {
  fake_terminal("t");
  auto phone = paired_phone();
  ASSERT_TRUE(phone);
  struct Case {
    std::string bytes;
    bool pending;    // a continuation waits when it comes
    bool cancelled;  // it was cancelled (and engineering-state emitted)
  };
  const Case cases[] = {
      {"\x03", true, true},
      {"\x03", false, false},  // asked, nothing to cancel, nothing emitted
      {"\x03\x03", true, false},
      {"ls\r", true, false},
  };
  for (const Case& c : cases) {
    // Named in base64 because the control characters would not show in the test's output.
    SCOPED_TRACE(qc::base64_encode(c.bytes));
    continuationPending = c.pending;
    {
      std::lock_guard lock(ui.mu);
      cancelAsked.clear();
    }
    ASSERT_TRUE(phone->send(R"({"type":"input","tabId":"t","data":")" + qc::base64_encode(c.bytes) + R"("})"));
    std::string got;
    // Each read drains the pipe, so pieces are added up until the full length is there.
    ASSERT_TRUE(eventually([&] { return (got += typed("t")).size() >= c.bytes.size(); }));
    EXPECT_EQ(got, c.bytes);
    // Row 1 is pending and cancelled, so it ends false; rows 3 and 4 are pending and untouched, so
    // they stay true.
    EXPECT_EQ(continuationPending.load(), c.pending && !c.cancelled);
    std::lock_guard lock(ui.mu);
    // Checked without waiting once the bytes are in, which counts on the cancel coming before the
    // write. Two Ctrl-C in one message are not a lone one, so nothing is asked.
    EXPECT_EQ(cancelAsked.size(), c.bytes == "\x03" ? 1u : 0u);
    EXPECT_EQ(std::exchange(ui.events, {}), c.cancelled ? std::vector<std::string>{"engineering-state t"}
                                                        : std::vector<std::string>{});
  }
  // Bytes that are not base64 are dropped without an answer.
  ASSERT_TRUE(phone->send(R"({"type":"input","tabId":"t","data":"not base64!"})"));
  EXPECT_TRUE(phone->silent_for(200ms));
  EXPECT_EQ(typed("t"), "");
}

TEST_F(RelayRequests, APictureIsNamedByItsBytesAndItsPathIsTypedBeforeTheAnswer) {
  fake_terminal("t");
  auto phone = paired_phone();
  ASSERT_TRUE(phone);
  const std::pair<std::string, std::string> pictures[] = {
      {"RIFF\x10\0\0\0WEBPVP8 ", ".webp"}, {"\xFF\xD8\xFF", ".jpg"}, {"G", ".png"}, {"GIF89a..", ".gif"},
  };
  // The sent name ends in .bmp in each round and must not matter. A single "G" is too little to be
  // recognised as a GIF and gets .png, while "GIF89a.." gets .gif.
  for (const auto& [bytes, ext] : pictures) {
    SCOPED_TRACE(ext);
    ASSERT_TRUE(phone->send(R"({"type":"image","tabId":"t","name":"ignored.bmp","data":")" + qc::base64_encode(bytes) +
                            R"("})"));
    const std::string answer = phone->next_containing("imageOk");
    ASSERT_FALSE(answer.empty());
    // The session types before it queues the answer, so the bytes are in the pipe by now.
    const std::string got = typed("t");
    const J ok = J::parse(answer);
    const std::string path = ok["path"].get<std::string>();
    EXPECT_EQ(answer, image_ok_frame("t", path));
    // Quoted, so that a path with blanks stays one word, and followed by a space, so that typing
    // can go on behind it.
    EXPECT_EQ(got, "\"" + path + "\" ");
    EXPECT_EQ(fs::path(path).extension(), ext);
    EXPECT_EQ(fs::path(path).parent_path(), *qc::private_temp_dir());
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
    fs::remove(path);
  }
}

TEST_F(RelayRequests, APictureThatCannotBeSavedIsAnErrorAndNothingIsTyped) {
  fake_terminal("t");
  auto phone = paired_phone();
  ASSERT_TRUE(phone);
  // The private folder's place is taken by a file.
  quelt_test::TempDir runtime;
  // With a file of that name in the way, the folder cannot be created, so saving fails without any
  // change of permissions.
  std::ofstream(runtime.path() / "quelt") << "not a folder";
  const char* before = std::getenv("XDG_RUNTIME_DIR");
  // Copied, because the pointer from getenv may no longer be valid once setenv has run.
  const std::string saved = before ? before : "";
  setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  ASSERT_TRUE(phone->send(R"({"type":"image","tabId":"t","data":")" + qc::base64_encode("\x89PNG") + R"("})"));
  // The variable is put back after the answer has arrived: the picture is handled on the link's
  // thread, which must still see the changed folder.
  const std::string answer = phone->next_containing("\"error\"");
  if (before) setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  else unsetenv("XDG_RUNTIME_DIR");
  const J error = J::parse(answer);
  EXPECT_EQ(error["type"], "error");
  EXPECT_EQ(error["message"].get<std::string>().rfind("图片保存失败: ", 0), 0u) << answer;
  // Longer than the prefix, so the reason for the failure is passed on to the phone as well.
  EXPECT_GT(error["message"].get<std::string>().size(), std::string("图片保存失败: ").size());
  EXPECT_EQ(typed("t"), "");
}

TEST_F(RelayRequests, ListsSessionListsAndHistoryAnswerTheAskingPhone) {
  const std::string project = (agy.temp().home() / "proj").string();
  fs::create_directories(project);
  agy.add_cli_session(project, "kept", "Kept", quelt_test::user_line("hello") + quelt_test::assistant_line("hi there"),
                      "2024-01-02T00:00:00Z");
  agy.add_conversation_file(agy.cli(), "kept");
  // Has a summary and a transcript but no conversation file, so it cannot be resumed and must be
  // missing from the list.
  agy.add_cli_session(project, "gone", "Not resumable", quelt_test::user_line("x"), "2024-01-03T00:00:00Z");
  // A transcript that cannot be read: its place is taken by a folder.
  agy.add_summary(agy.cli(), {"broken", "Broken", "", "", quelt_test::uris_for(project), "", 0, ""});
  agy.add_conversation_file(agy.cli(), "broken");
  fs::create_directories(quelt_test::AgyHome::transcript_of(agy.cli(), "broken"));

  auto phone = paired_phone();
  ASSERT_TRUE(phone);
  ASSERT_TRUE(phone->send(R"({"type":"list"})"));
  EXPECT_EQ(phone->next_text(), sessions_frame(handles));
  EXPECT_EQ(phone->next_text(), queues_frame(*handles.mobile));

  ASSERT_TRUE(phone->send(J{{"type", "listSessions"}, {"projectPath", project}}.dump()));
  const J list = J::parse(phone->next_containing("sessionList"));
  EXPECT_EQ(list["projectPath"], project);
  std::vector<std::string> ids;
  for (const J& e : list["sessions"]) {
    ids.push_back(e["id"].get<std::string>());
    EXPECT_TRUE(e["resumable"].get<bool>());
  }
  // Sorted because the order of the list is not what is tested here. "broken" belongs in it: an
  // unreadable transcript does not make a session unresumable.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"broken", "kept"}));

  // The project path is a wrong one on purpose: the session is found by its id alone.
  ASSERT_TRUE(phone->send(J{{"type", "history"}, {"projectPath", "/elsewhere"}, {"sessionId", "kept"}, {"reqId", "r1"}}.dump()));
  const J history = J::parse(phone->next_containing("\"history\""));
  EXPECT_EQ(history["reqId"], "r1");
  ASSERT_EQ(history["messages"].size(), 2u);
  EXPECT_EQ(history["messages"][0]["role"], "user");
  EXPECT_EQ(history["messages"][1]["text"], "hi there");
  for (const char* id : {"broken", "nobody"}) {
    ASSERT_TRUE(phone->send(J{{"type", "history"}, {"projectPath", project}, {"sessionId", id}}.dump()));
    // An unreadable transcript and an unknown id both give an empty history, not an error, and a
    // request without a reqId gets an empty one back.
    EXPECT_EQ(phone->next_containing("\"history\""), R"({"messages":[],"reqId":"","type":"history"})") << id;
  }
}

TEST_F(RelayRequests, ANewProjectIsAnsweredBroadcastAndAnnouncedAndAKnownOneOnlyAnswered) {
  install_add_project(quelt_test::project_registry(app));
  auto phone = paired_phone();
  ASSERT_TRUE(phone);
  ASSERT_TRUE(phone->send(R"({"type":"addProject","path":"/p"})"));
  // The last argument says whether the project was new. The session list follows as a frame of its
  // own and already contains the path.
  EXPECT_EQ(phone->next_text(), project_added_frame("/p", "p", true));
  const std::string fresh = phone->next_text();
  EXPECT_EQ(fresh, sessions_frame(handles));
  EXPECT_NE(fresh.find("\"/p\""), std::string::npos);
  EXPECT_EQ(await_events(1), std::vector<std::string>{inbound(R"({"kind":"projectAdded","path":"/p"})")});

  ASSERT_TRUE(phone->send(R"({"type":"addProject","path":"/p"})"));
  EXPECT_EQ(phone->next_text(), project_added_frame("/p", "p", false));
  // For a known project the answer stands alone: no session list and no event for the desktop.
  EXPECT_TRUE(phone->silent_for(200ms));
  EXPECT_TRUE(events().empty());
}

TEST_F(RelayRequests, ASubscriptionWhoseProducerWentGivesItsMarkBackOnceAtTheEnd) {
  auto phone = paired_phone();
  ASSERT_TRUE(phone);
  ASSERT_TRUE(phone->send(R"({"type":"attach","tabId":"t"})"));
  ASSERT_TRUE(eventually([&] { return subscribers("t") == 1; }));
  {
    // As when the tab closes: its reader drops every sending end.
    std::lock_guard lock(app->phoneSubscribers->mu);
    app->phoneSubscribers->value.erase("t");
  }
  EXPECT_TRUE(phone->silent_for(200ms));
  // The mark belongs to the phone's session and not to the sending end, so it outlives the tab's
  // reader.
  EXPECT_EQ(viewers("t"), 1u);
  // Each attach asks the page for the screen; the subscription can be in place before it asks.
  auto asks_for_screen = [](const std::vector<std::string>& got) {
    return got.size() == 1 && got[0].find(R"("kind":"serialize","tabId":"t")") != std::string::npos;
  };
  EXPECT_TRUE(asks_for_screen(await_events(1)));
  // A later attach takes no second mark: the first is still held.
  ASSERT_TRUE(phone->send(R"({"type":"attach","tabId":"t"})"));
  ASSERT_TRUE(eventually([&] { return subscribers("t") == 1; }));
  EXPECT_EQ(viewers("t"), 1u);
  EXPECT_TRUE(asks_for_screen(await_events(1)));
  phone.reset();
  handles.mobile->relayGen->fetch_add(1);
  host.join();
  // The join has ended the session and its cleanup, so the count is read at once. Two attaches
  // took one mark, and exactly one refit may follow.
  EXPECT_EQ(viewers("t"), 0u);
  EXPECT_EQ(events(), std::vector<std::string>{inbound(R"({"kind":"refit","tabId":"t"})")});
}
