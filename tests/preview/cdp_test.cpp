// The DevTools-protocol client against a scripted endpoint of the test's own: discovery, the
// attach and its failures, requests and replies, console events, the end of a connection and its
// replacement, and the preview's other work going on while an attach is slow.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "core/loopback.hpp"
#include "core/text.hpp"
#include "core/thread.hpp"
#include "devtools_stub.hpp"
#include "preview/cdp/attach.hpp"
#include "preview/cdp/connection.hpp"
#include "preview/picks.hpp"
#include "preview/preview.hpp"
#include "support/temp_home.hpp"
#include "support/ui_capture.hpp"

namespace quelt_test {
namespace {

using namespace quelt_lib;
using namespace std::chrono_literals;
namespace json = core::json;
using Strings = std::vector<std::string>;

// A snapshot of this process's threads. Clients of earlier tests may still be running, so callers
// compare two counts rather than expect zero.
size_t threads_named(const std::string& name) {
  const Strings names = core::running_thread_names();
  return static_cast<size_t>(std::count(names.begin(), names.end(), name));
}

// Polls every 5 ms, for results that another thread produces at a time the test cannot know.
template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = 3000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return done();
}

// A preview whose page engine offers an endpoint on the stub's port, showing the page the stub
// lists; the state outlives every thread the client starts for it.
std::shared_ptr<preview::PreviewState> offered_state(uint16_t port, std::string url = "http://127.0.0.1:5173/") {
  static std::vector<std::shared_ptr<preview::PreviewState>> kept;
  auto state = std::make_shared<preview::PreviewState>();
  state->cdpPort = port;
  // Written without the lock because no other thread knows this state yet.
  state->shared->value.cdpOffered = true;
  state->shared->value.url = std::move(url);
  kept.push_back(state);
  return state;
}

// Takes the lock because client threads may be changing the shared value while the test looks.
bool has_session(preview::PreviewState& state) {
  std::lock_guard lock(state.shared->mu);
  return state.shared->value.cdpSessionId.has_value();
}
// Asked separately from the session: a failed attach can leave a connection without one.
bool has_client(preview::PreviewState& state) {
  std::lock_guard lock(state.shared->mu);
  return state.shared->value.cdpClient.has_value();
}

// Builds a reply to the request's own id. The body is given as bare members without outer braces:
// id 3 with "result":{} becomes {"id":3,"result":{}}. It returns an optional to fit the stub's
// responder, where nullopt means that no reply is sent.
std::optional<std::string> id_reply(const json::Value& request, const std::string& body) {
  return "{\"id\":" + std::to_string(json::unsigned_member(request, "id").value_or(0)) + "," + body + "}";
}

TEST(CdpNeedle, IsTheHostPartOfTheAddress) {
  struct Case {
    std::string url, needle;
  } cases[] = {
      {"http://127.0.0.1:5173/app/", "127.0.0.1:5173"},
      {"https://example.test/x/y", "example.test"},
      {"about:blank", "about:blank"},
      {"", ""},
      {"file:///tmp/a.html", "file:"},
      {"http://host", "host"},
  };
  for (const Case& c : cases) EXPECT_EQ(preview::cdp_target_needle(c.url), c.needle) << c.url;
}

TEST(CdpTargets, TheFirstPageHoldingTheNeedleOutsideTheAppsOrigin) {
  // got holds either the target's id or "error " and the message. The needle may stand anywhere in
  // the url. Entries that are not objects, not of type page, or without a text url are passed
  // over, but a matching page whose id is not a string gives an error of its own.
  struct Case {
    std::string list, needle, got;
  } cases[] = {
      {R"([{"type":"page","url":"http://a:1/","id":"A"},{"type":"page","url":"http://b:2/","id":"B"}])", "b:2", "B"},
      {R"([{"type":"iframe","url":"http://b:2/","id":"F"},{"type":"page","url":"http://b:2/x","id":"P"}])", "b:2", "P"},
      {R"([7,{"type":"page","url":"about:blank","id":"Z"}])", "about:blank", "Z"},
      // The empty needle matches any page, but never one of the app's own.
      {R"([{"type":"page","url":"quelt://localhost/index.html","id":"M"},{"type":"page","url":"http://c/","id":"C"}])",
       "", "C"},
      {R"([{"type":"page","url":"quelt://localhost/index.html","id":"M"}])", "",
       "error CDP 找不到预览页面 target（url 含 ）"},
      {R"([{"type":"page","url":"http://a:1/","id":3}])", "a:1", "error target 无 id"},
      {R"([{"type":"page","url":5,"id":"X"}])", "", "error CDP 找不到预览页面 target（url 含 ）"},
      {R"([])", "a:1", "error CDP 找不到预览页面 target（url 含 a:1）"},
      {R"({"type":"page"})", "", "error CDP /json/list 非数组"},
  };
  for (const Case& c : cases) {
    auto list = json::parse(c.list);
    ASSERT_TRUE(list) << c.list;
    auto got = preview::find_cdp_target(*list, c.needle);
    EXPECT_EQ(got ? *got : "error " + got.error(), c.got) << c.list;
  }
}

TEST(CdpAttach, NothingListeningFailsAtOnceStartsNoThreadAndIsTriedAgain) {
  uint16_t port = 0;
  // Keeping the socket bound stops any other process from taking the port, so the refusal is
  // certain for as long as held lives.
  auto held = core::bind_free_loopback_port(port);  // bound, not listening: refuses
  ASSERT_TRUE(held);
  auto state = offered_state(port);
  // Counted before the attach, so that only a thread started by this attempt would change the
  // number.
  const size_t clients = threads_named("preview-cdp-client");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(preview::attach_cdp_target(*state));
  // A refused connection must be reported as it happens, not after a wait or a series of retries.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_FALSE(has_client(*state));
  EXPECT_EQ(threads_named("preview-cdp-client"), clients);
  EXPECT_FALSE(preview::preview_get_state(*state)["cdpOk"].get<bool>());

  DevToolsStub stub;
  // The same state is used again with a live port, which shows that the failed attempt left
  // nothing behind that blocks the next one.
  state->cdpPort = stub.port();
  EXPECT_TRUE(preview::attach_cdp_target(*state));
  EXPECT_TRUE(preview::preview_get_state(*state)["cdpOk"].get<bool>());
}

TEST(CdpAttach, AnEngineWithoutAnEndpointIsNeverAsked) {
  DevToolsStub stub;
  auto state = offered_state(stub.port());
  // The port is live and would answer, so the empty path list below proves that the flag alone
  // stops the attach before discovery.
  state->shared->value.cdpOffered = false;
  EXPECT_FALSE(preview::attach_cdp_target(*state));
  EXPECT_TRUE(stub.http_paths().empty());
}

TEST(CdpAttach, EachFailingStepLeavesNoSession) {
  // An empty version, list or attachReply leaves the stub's own answer in place, so each case
  // breaks one step. The socket opens between /json/version and /json/list: a failure before that
  // point leaves no client, a later one keeps the connection but no session. Runtime.enable is
  // absent from methods because it needs a session id.
  struct Case {
    std::string what;
    std::string version, list;
    std::string attachReply;  // the body after the id
    bool connectionKept;
    Strings methods;
  } cases[] = {
      {"version without a socket address", R"({"Browser":"x"})", "", "", false, {}},
      {"version not JSON", "<html>", "", "", false, {}},
      {"list not an array", "", R"({"a":1})", "", true, {}},
      {"no matching target", "", R"([{"type":"page","url":"http://other/","id":"T"}])", "", true, {}},
      {"target without id", "", R"([{"type":"page","url":"http://127.0.0.1:5173/"}])", "", true, {}},
      {"no session id", "", "", R"("result":{"sessionId":5})", true, {"Target.attachToTarget"}},
      {"an error reply", "", "", R"("error":{"code":-32000,"message":"No target"})", true, {"Target.attachToTarget"}},
  };
  for (const Case& c : cases) {
    DevToolsStub stub;
    if (!c.version.empty()) stub.set_http("/json/version", c.version);
    if (!c.list.empty()) stub.set_http("/json/list", c.list);
    if (!c.attachReply.empty()) {
      // The body is copied into the responder, which the stub keeps and calls later.
      stub.set_responder([body = c.attachReply](const json::Value& r) { return id_reply(r, body); });
    }
    auto state = offered_state(stub.port());
    EXPECT_FALSE(preview::attach_cdp_target(*state)) << c.what;
    EXPECT_FALSE(has_session(*state)) << c.what;
    EXPECT_EQ(has_client(*state), c.connectionKept) << c.what;
    // The methods show how far the attach got: nothing may be sent after the step that failed.
    EXPECT_EQ(stub.methods(), c.methods) << c.what;
    EXPECT_FALSE(preview::preview_get_state(*state)["cdpOk"].get<bool>()) << c.what;
  }
}

TEST(CdpAttach, AttachesOnceAndASecondCallDoesNothingOnTheNetwork) {
  DevToolsStub stub;
  auto state = offered_state(stub.port());
  auto first = preview::attach_cdp_target(*state);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->sessionId, "S1");
  // Discovery comes first because each step needs the one before: the version gives the socket
  // address, the list gives the target id, and the attach gives the session that Runtime.enable
  // names.
  EXPECT_EQ(stub.http_paths(), (Strings{"/json/version", "/json/list"}));
  EXPECT_EQ(stub.methods(), (Strings{"Target.attachToTarget", "Runtime.enable"}));
  // The request frames as the endpoint reads them, and an upgrade without an Origin.
  auto attach = json::parse(stub.frames()[0]);
  // Ids start at 1 and rise by one. With flatten set, later requests carry sessionId at the top
  // level of the frame, beside the method, as the second frame does.
  EXPECT_EQ(json::to_compact(json::to_nlohmann(*attach)),
            R"({"id":1,"method":"Target.attachToTarget","params":{"targetId":"T1","flatten":true}})");
  EXPECT_EQ(stub.frames()[1], R"({"id":2,"method":"Runtime.enable","params":{},"sessionId":"S1"})");
  // Chromium may refuse a DevTools upgrade whose Origin it was not told to allow. Header names
  // ignore case, so they are lowered before the comparison.
  for (const auto& header : stub.upgrade_headers()) EXPECT_NE(core::text::ascii_lower(header.name), "origin");

  auto second = preview::attach_cdp_target(*state);
  ASSERT_TRUE(second);
  // The second call must return the existing connection itself; the unchanged counts below show
  // that it neither looked for the target again nor sent a frame.
  EXPECT_TRUE(second->connection.same_as(first->connection));
  EXPECT_EQ(stub.http_paths().size(), 2u);
  EXPECT_EQ(stub.frames().size(), 2u);
}

TEST(CdpAttach, APeerThatClosesIsReplacedAndReportedMeanwhile) {
  DevToolsStub stub;
  auto state = offered_state(stub.port());
  auto first = preview::attach_cdp_target(*state);
  ASSERT_TRUE(first);
  stub.close_sockets();
  // The client learns of the close on its own thread, so the test waits for the flag before it
  // relies on it.
  ASSERT_TRUE(eventually([&] { return first->connection.closed(); }));
  EXPECT_FALSE(preview::preview_get_state(*state)["cdpOk"].get<bool>());
  // A request on a dead connection is answered with an error instead of waiting for a reply that
  // cannot come.
  EXPECT_EQ(preview::cdp_request(first->connection, "Page.x", {}, std::nullopt).error(), preview::kCdpLoopGone);

  auto again = preview::attach_cdp_target(*state);
  ASSERT_TRUE(again);
  // The old handle stays closed; the state gets a new connection, which the stub counts as its
  // second socket.
  EXPECT_FALSE(again->connection.same_as(first->connection));
  EXPECT_EQ(stub.sockets_opened(), 2);
  EXPECT_TRUE(preview::preview_get_state(*state)["cdpOk"].get<bool>());
}

// ---- requests on a connection --------------------------------------------------------------

struct Connected {
  // The declaration order matters: the connection's initialiser needs the stub's address, and its
  // handler uses mu and console, so these three have to exist before it.
  DevToolsStub stub;
  std::mutex mu;
  Strings console;
  preview::CdpConnection connection = [this] {
    // The handler can run on the client's thread while the test reads console, hence the lock here
    // and in seen().
    auto made = preview::start_cdp_client(stub.ws_url(), [this](const std::string& text) {
      std::lock_guard lock(mu);
      console.push_back(text);
    });
    // A gtest assertion cannot be used in a member initialiser; an exception still fails the test.
    if (!made) throw std::runtime_error(made.error());
    return *made;
  }();
  // Returns a copy, so the lock is not held while the test compares it.
  Strings seen() {
    std::lock_guard lock(mu);
    return console;
  }
};

TEST(CdpRequest, RepliesBecomeResultsOrErrorTexts) {
  // A reply without a result counts as null. An error matters only when it is an object: "flat" is
  // ignored and the result beside it is used. A code that is not a whole number within int64
  // becomes 0, so 9223372036854775807 is kept and one more is not; a message that is not text
  // becomes the default wording.
  struct Case {
    std::string body, got;
  } cases[] = {
      {R"("result":{"a":[1,2]})", R"({"a":[1,2]})"},
      {R"("other":1)", "null"},
      {R"("error":{})", "error CDP 0: 错误"},
      {R"("error":{"code":-32601,"message":"no such method"})", "error CDP -32601: no such method"},
      {R"("error":{"code":1.5,"message":7})", "error CDP 0: 错误"},
      {R"("error":{"code":9223372036854775808,"message":"big"})", "error CDP 0: big"},
      {R"("error":{"code":9223372036854775807,"message":"max"})", "error CDP 9223372036854775807: max"},
      {R"("error":"flat","result":{"b":1})", R"({"b":1})"},
  };
  Connected c;
  for (const Case& one : cases) {
    // The cases share one connection, so an error reply must also leave it usable for the next
    // request.
    c.stub.set_responder([body = one.body](const json::Value& r) { return id_reply(r, body); });
    auto got = preview::cdp_request(c.connection, "X.y", {{"k", 1}}, "S9");
    EXPECT_EQ(got ? json::to_compact(json::to_nlohmann(*got)) : "error " + got.error(), one.got) << one.body;
  }
}

TEST(CdpRequest, RepliesOfUnknownOrUnusableIdsAreIgnored) {
  Connected c;
  // Each of these comes before the real reply and must not answer the request.
  c.stub.set_responder([&](const json::Value& r) -> std::optional<std::string> {
    const std::string id = std::to_string(json::unsigned_member(r, "id").value_or(0));
    // For id 1 these carry 999, the text "1", -1 and 1.5, then a frame that is not JSON and one
    // that is not an object. A lenient conversion of the id would take one of them for the answer,
    // and none of them may end the connection.
    for (std::string frame : {std::string(R"({"id":999,"result":"unknown"})"), "{\"id\":\"" + id + "\",\"result\":\"text id\"}",
                              "{\"id\":-" + id + ",\"result\":\"negative\"}", "{\"id\":" + id + ".5,\"result\":\"fraction\"}",
                              std::string("not json"), std::string("[1]")}) {
      c.stub.push(frame);
    }
    return "{\"id\":" + id + ",\"result\":\"real\"}";
  });
  auto got = preview::cdp_request(c.connection, "X.y", {}, std::nullopt);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->str(), "real");
}

TEST(CdpRequest, ASilentPeerTimesOutAtTheLimit) {
  Connected c;
  // nullopt keeps the peer silent with the socket open, so only the time limit can end the
  // request.
  c.stub.set_responder([](const json::Value&) { return std::nullopt; });
  const auto start = std::chrono::steady_clock::now();
  auto got = preview::cdp_request(c.connection, "Page.captureScreenshot", {}, std::nullopt, 200ms);
  EXPECT_EQ(got.error(), "CDP Page.captureScreenshot 响应超时");
  // Well above the 200 ms limit to allow for a busy machine, yet low enough to show that the limit
  // passed in was used.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

TEST(CdpRequest, TheEndOfTheConnectionAnswersWhatIsPending) {
  Connected c;
  c.stub.set_responder([](const json::Value&) { return std::nullopt; });
  // cdp_request blocks until it is answered, so it runs on another thread while this one closes
  // the socket.
  auto pending = std::async(std::launch::async, [&] { return preview::cdp_request(c.connection, "A.b", {}, std::nullopt); });
  // Once the stub has the frame, the request is truly waiting for a reply; closing earlier could
  // end it with a different error.
  ASSERT_TRUE(c.stub.wait_frames(1));
  const auto start = std::chrono::steady_clock::now();
  c.stub.close_sockets();
  EXPECT_EQ(pending.get().error(), preview::kCdpDisconnected);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // Checked without polling: the flag is expected to be set by the time the pending request gets
  // its answer.
  EXPECT_TRUE(c.connection.closed());
  // The two errors differ on purpose: a request caught by the close reports the disconnection, one
  // made afterwards reports that the client is gone.
  EXPECT_EQ(preview::cdp_request(c.connection, "A.c", {}, std::nullopt).error(), preview::kCdpLoopGone);
}

TEST(CdpRequest, AMessageOfScreenshotSizeArrivesWhole) {
  Connected c;
  // 20u << 20 is 20,971,520 bytes, more than a single socket read can be expected to deliver, so
  // the client has to gather the message before parsing it.
  const std::string data(20u << 20, 'A');
  c.stub.set_responder([&](const json::Value& r) { return id_reply(r, "\"result\":{\"data\":\"" + data + "\"}"); });
  auto got = preview::cdp_request(c.connection, "Page.captureScreenshot", {}, "S1");
  ASSERT_TRUE(got) << got.error();
  const std::string* d = json::string_member(*got, "data");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->size(), data.size());
}

TEST(CdpConsole, OnlyTextsThatBeginWithOurPrefixReachTheHandler) {
  Connected c;
  // Only the first argument of a consoleAPICalled event is looked at. Its type may be absent and
  // the session may be any, as the sixth frame shows; the same text in another event is ignored,
  // and events with no arguments do no harm.
  const std::string frames[] = {
      R"({"method":"Runtime.consoleAPICalled","params":{"args":[{"type":"number","value":1}]}})",
      R"({"method":"Runtime.consoleAPICalled","params":{"args":[{"type":"string","value":"hello"}]}})",
      R"({"method":"Runtime.consoleAPICalled","params":{"args":[]}})",
      R"({"method":"Runtime.consoleAPICalled","params":{}})",
      R"({"method":"Runtime.exceptionThrown","params":{"args":[{"value":"__QUELT_PICK_OFF__"}]}})",
      R"({"method":"Runtime.consoleAPICalled","params":{"args":[{"value":"__QUELT_PICK_ON__"},{"value":"x"}]},"sessionId":"any"})",
      R"({"method":"Runtime.consoleAPICalled","params":{"args":[{"value":"__QUELT_PICK_OFF__"}]}})",
  };
  // A frame can be pushed only to a socket that the stub has already accepted.
  ASSERT_TRUE(eventually([&] { return c.stub.sockets_opened() == 1; }));
  for (const std::string& frame : frames) c.stub.push(frame);
  ASSERT_TRUE(eventually([&] { return c.seen().size() >= 2; }));
  // Two texts are already in; the extra wait gives a third, wrongly passed one the time to show
  // up.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(c.seen(), (Strings{"__QUELT_PICK_ON__", "__QUELT_PICK_OFF__"}));
}

// The client thread run by hand on a socket whose sending side we closed first, and on a queue
// whose last sender went: the two other ways a request is answered without a reply.
TEST(CdpClientThread, AFailedWriteAndAClosedQueueAnswerTheirRequests) {
  DevToolsStub stub;
  struct Case {
    std::string what;
    bool closeSocket;
    std::string got;
  } cases[] = {
      {"write fails", true, preview::kCdpWriteFailed},
      {"queue closed", false, preview::kCdpQueueClosed},
  };
  for (const Case& c : cases) {
    auto socket = preview::open_cdp_socket(stub.ws_url());
    ASSERT_TRUE(socket) << socket.error();
    // Closed before the client runs, so its first write is the one that fails.
    if (c.closeSocket) (*socket)->close();
    auto queue = std::make_shared<preview::CdpQueue>();
    preview::CdpRequest request;
    request.id = 1;
    request.method = "A.b";
    request.reply = std::make_shared<std::promise<preview::CdpReply>>();
    // The future is taken before the request is moved into the queue, as the promise is out of
    // reach afterwards.
    auto reply = request.reply->get_future();
    ASSERT_TRUE(queue->send(std::move(request)));
    // The request is already queued when the sender closes, so it must still be answered rather
    // than dropped with the queue.
    if (!c.closeSocket) queue->close_sender();
    auto closed = std::make_shared<std::atomic<bool>>(false);
    // Without a reply from the stub, the answer can come only from the client's own ending.
    stub.set_responder([](const json::Value&) { return std::nullopt; });
    // Runs on the test's thread and returns when the client ends, which is why the reply must be
    // ready with no waiting below. The assertion there also keeps get() from blocking for ever.
    preview::run_cdp_client(std::move(*socket), queue, {}, closed);
    ASSERT_EQ(reply.wait_for(0s), std::future_status::ready) << c.what;
    EXPECT_EQ(reply.get().error(), c.got) << c.what;
    EXPECT_TRUE(closed->load()) << c.what;
  }
}

// ---- the attach beside the preview's other work ---------------------------------------------

TEST(CdpAttach, ASlowAttachHoldsNeitherTheStateNorAPost) {
  DevToolsStub stub;
  std::promise<void> release;
  // Shared, because the responder's copies each need the future and a plain one cannot be copied.
  std::shared_future<void> released = release.get_future().share();
  stub.set_responder([released](const json::Value& r) -> std::optional<std::string> {
    if (*json::string_member(r, "method") == "Target.attachToTarget") {
      // Bounded, so that the stub goes on by itself if the test fails before it releases the
      // attach.
      released.wait_for(3s);
      return id_reply(r, R"("result":{"sessionId":"S1"})");
    }
    return id_reply(r, R"("result":{})");
  });
  auto state = offered_state(stub.port());
  auto attach = std::async(std::launch::async, [&] { return preview::attach_cdp_target(*state); });
  // From here the attach is known to be waiting for its reply, so the calls below really run
  // beside it.
  ASSERT_TRUE(stub.wait_frames(1));
  const auto start = std::chrono::steady_clock::now();
  (void)preview::preview_get_state(*state);
  preview::on_picker_http_post(*state, "{}");
  preview::picker_turned_off(*state);
  // Held, these would wait out the attach's 3 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // Released before get(), which would otherwise wait until the responder's 3 s run out.
  release.set_value();
  EXPECT_TRUE(attach.get());
}

TEST(CdpAttach, APickReplayedByRuntimeEnableDoesNotStallTheAttach) {
  TempHome home;
  UiCapture ui;
  DevToolsStub stub;
  const std::string pick =
      R"({"id":"p-replay","url":"http://127.0.0.1:5173/","selector":"#a","tag":"a","text":"t","html":"<a>","styles":"","rect":{"x":1,"y":2,"w":3,"h":4},"dpr":2})";
  stub.set_responder([&](const json::Value& r) -> std::optional<std::string> {
    const std::string method = *json::string_member(r, "method");
    if (method == "Target.attachToTarget") return id_reply(r, R"("result":{"sessionId":"S1"})");
    if (method == "Runtime.enable") {
      json::ordered_json event{{"method", "Runtime.consoleAPICalled"},
                               {"params", {{"args", {{{"type", "string"}, {"value", "__QUELT_PICK__" + pick}}}}}}};
      // The event goes out before the reply to Runtime.enable. If the console handler waited for
      // the screenshot on the thread that reads replies, neither that reply nor the screenshot's
      // could be read, and the attach would hang until a timeout.
      stub.push(json::to_compact(event));
      return id_reply(r, R"("result":{})");
    }
    // Answers the screenshot request; its data must come back inside the event as a PNG data URL.
    return id_reply(r, R"("result":{"data":"iVBORw0KGgo="})");
  });
  auto state = offered_state(stub.port());
  // The tab id given here is expected as targetTabId in the event, which shows that the pick is
  // sent to the state's current target.
  state->shared->value.target = preview::PreviewTarget{"tab-7", "agy", "/p"};
  state->shared->value.pickerOn = true;  // a pick in the log was made with the picker on
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(preview::attach_cdp_target(*state));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The attach may return before the pick has been handled, so the event is waited for separately.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(ui.mu);
    return !ui.events.empty();
  }));
  std::lock_guard lock(ui.mu);
  ASSERT_EQ(ui.events.size(), 1u);
  EXPECT_TRUE(ui.events[0].starts_with(R"(design-picked {"id":"p-replay","targetTabId":"tab-7")")) << ui.events[0];
  EXPECT_NE(ui.events[0].find("data:image/png;base64,iVBORw0KGgo="), std::string::npos);
  // The screenshot comes last, and only once, which shows that the replayed pick was handled a
  // single time.
  EXPECT_EQ(stub.methods(), (Strings{"Target.attachToTarget", "Runtime.enable", "Page.captureScreenshot"}));
}

}  // namespace
}  // namespace quelt_test
