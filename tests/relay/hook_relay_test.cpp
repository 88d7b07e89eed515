// The hook relay as the agent CLI runs it: one payload in, one JSON text out, status 0, always.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "support/quelt_runner.hpp"
#include "support/loopback_server.hpp"

namespace quelt_test {
namespace {

// Starts the real program with --hook-relay, gives it a payload as input and checks its output,
// exit status and stderr. A loopback server plays the application, with a scripted answer and a
// record of the requests; a closed port plays its absence. An answer with a status below 400 whose
// body is one valid JSON text is printed as it came. Otherwise the relay picks a fallback from the
// payload's event name: stop for Stop, allow for PreToolUse, an empty object for the rest.
constexpr const char* kStop = R"({"decision":"stop"})";
constexpr const char* kAllow = R"({"decision":"allow"})";
constexpr const char* kStopPayload = R"({"hookEventName":"Stop","sessionId":"s1"})";

QueltResult hook_relay(uint16_t port, std::string payload, std::map<std::string, std::string> env = {}) {
  return run_quelt({"--hook-relay", "--port", std::to_string(port)}, std::move(payload), std::move(env));
}

// A relay that could not reach the application or got a bad answer must still exit with 0 and
// write nothing to stderr.
void expect_clean_exit(const QueltResult& r) {
  EXPECT_TRUE(r.status.success()) << r.status.to_string();
  EXPECT_EQ(r.err, "");
}

TEST(HookRelay, WithoutTheApplicationPrintsTheFallbackForTheEvent) {
  struct Case {
    // The event name must match exactly, in case and without padding, and be a string under
    // hookEventName. Trailing text or a byte that is not UTF-8 makes the whole payload unreadable,
    // so even a Stop in it gives the empty object.
    std::string payload, want;
  } cases[] = {
      {kStopPayload, kStop},
      {R"({"hookEventName":"PreToolUse","tool":"write"})", kAllow},
      {R"({"hookEventName":"PostToolUse"})", "{}"},
      {R"({"hookEventName":"stop"})", "{}"},
      {R"({"hookEventName":"Stop "})", "{}"},
      {R"({"hookEventName":1})", "{}"},
      {R"({"hookEventName":null})", "{}"},
      {R"({"event":"Stop"})", "{}"},
      {R"(["Stop"])", "{}"},
      {R"("Stop")", "{}"},
      {R"({"hookEventName":"Stop"} trailing)", "{}"},
      {"", "{}"},
      {"not json", "{}"},
      {"{\"hookEventName\":\"Stop\",\"x\":\"\xff\"}", "{}"},
  };
  ClosedPort closed;
  for (const Case& c : cases) {
    QueltResult r = hook_relay(closed.port(), c.payload);
    EXPECT_EQ(r.out, c.want) << c.payload;
    expect_clean_exit(r);
  }
}

TEST(HookRelay, PrintsAJsonAnswerUnchangedAndTheFallbackForAnythingElse) {
  struct Case {
    const char* name;
    std::function<void(LoopbackServer&)> script;
    // Cases that expect kStop are those where the answer was rejected, since the payload sent is
    // always a Stop event. The statuses 399 and 400 mark the border. The stalled case passes only
    // if the relay stops waiting by itself.
    std::string want;
  } cases[] = {
      {"empty object", [](LoopbackServer& s) { s.answer(200, "{}"); }, "{}"},
      {"gate decision",
       [](LoopbackServer& s) { s.answer(200, R"({"decision":"deny","reason":"只读阶段"})"); },
       R"({"decision":"deny","reason":"只读阶段"})"},
      {"padded array", [](LoopbackServer& s) { s.answer(200, " [1, 2]\n"); }, " [1, 2]\n"},
      {"redirect status", [](LoopbackServer& s) { s.answer(302, R"({"a":1})"); }, R"({"a":1})"},
      {"last status below 400", [](LoopbackServer& s) { s.answer(399, R"({"a":2})"); }, R"({"a":2})"},
      {"chunked", [](LoopbackServer& s) { s.answer_chunked(200, {R"({"decision":)", R"("block"})"}); },
       R"({"decision":"block"})"},
      {"read to close",
       [](LoopbackServer& s) { s.answer_raw("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{\"x\":1}"); },
       R"({"x":1})"},
      {"plain text", [](LoopbackServer& s) { s.answer(200, "ok", "text/plain"); }, kStop},
      {"empty body", [](LoopbackServer& s) { s.answer(200, ""); }, kStop},
      {"no content", [](LoopbackServer& s) { s.answer(204, ""); }, kStop},
      {"two documents", [](LoopbackServer& s) { s.answer(200, "{} {}"); }, kStop},
      {"not UTF-8", [](LoopbackServer& s) { s.answer(200, "\"\xff\""); }, kStop},
      {"first failing status", [](LoopbackServer& s) { s.answer(400, R"({"a":1})"); }, kStop},
      {"client error", [](LoopbackServer& s) { s.answer(403, R"({"error":"forbidden"})"); }, kStop},
      {"server error", [](LoopbackServer& s) { s.answer(500, "{}"); }, kStop},
      {"not HTTP", [](LoopbackServer& s) { s.answer_raw("garbage"); }, kStop},
      {"closed without answer", [](LoopbackServer& s) { s.close_without_answer(); }, kStop},
      {"stalled", [](LoopbackServer& s) { s.stall(); }, kStop},
  };
  for (const Case& c : cases) {
    // A new server for each case, so its script and request count start fresh.
    LoopbackServer server;
    c.script(server);
    QueltResult r = hook_relay(server.port(), kStopPayload);
    EXPECT_EQ(r.out, c.want) << c.name;
    expect_clean_exit(r);
    // Exactly one request: a failed answer is not retried and the 302 is not followed.
    EXPECT_EQ(server.requests().size(), 1u) << c.name;
  }
}

TEST(HookRelay, PostsThePayloadWithTabGenerationAndToken) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    // The tab comes before the generation, and either is left out when unusable: an empty or
    // non-UTF-8 tab, a generation that is 0, negative or no number. "+12" is sent as 12. In a tab
    // id, space, #, &, =, CR and LF are percent-encoded, while / and : stay as they are.
    std::string target, token;
  } cases[] = {
      {{}, "/quelt-hook", ""},
      {{{"QUELT_PTY_GEN", "0"}}, "/quelt-hook", ""},
      {{{"QUELT_PTY_GEN", "7"}}, "/quelt-hook?gen=7", ""},
      {{{"QUELT_TAB_ID", "tab-1"}}, "/quelt-hook?tab=tab-1", ""},
      {{{"QUELT_TAB_ID", "ab-C_9"}, {"QUELT_PTY_GEN", "+12"}, {"QUELT_ENGINEERING_HOOK_TOKEN", "tok-1"}},
       "/quelt-hook?tab=ab-C_9&gen=12", "tok-1"},
      {{{"QUELT_TAB_ID", ""}, {"QUELT_PTY_GEN", "abc"}}, "/quelt-hook", ""},
      {{{"QUELT_PTY_GEN", "-3"}}, "/quelt-hook", ""},
      {{{"QUELT_TAB_ID", "\xff"}, {"QUELT_PTY_GEN", "18446744073709551615"}},
       "/quelt-hook?gen=18446744073709551615", ""},
      {{{"QUELT_ENGINEERING_HOOK_TOKEN", " spaced token "}}, "/quelt-hook", "spaced token"},
      // A hostile tab id stays inside its own query value.
      {{{"QUELT_TAB_ID", "a b#c&gen=9"}}, "/quelt-hook?tab=a%20b%23c%26gen%3D9", ""},
      {{{"QUELT_TAB_ID", "x HTTP/1.1\r\nX-Evil: 1"}}, "/quelt-hook?tab=x%20HTTP/1.1%0D%0AX-Evil:%201", ""},
  };
  LoopbackServer server;
  size_t seen = 0;
  for (const Case& c : cases) {
    QueltResult r = hook_relay(server.port(), kStopPayload, c.env);
    // The server answers {} without a script, whereas the fallback for this payload is kStop, so
    // this output shows that the answer arrived.
    EXPECT_EQ(r.out, "{}");
    auto requests = server.requests();
    // One server serves all cases, so its list grows by one each time; this must hold before
    // requests[seen] is read.
    ASSERT_EQ(requests.size(), seen + 1) << c.target;
    const RecordedRequest& req = requests[seen++];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, c.target);
    EXPECT_EQ(req.body, kStopPayload);
    ASSERT_NE(req.header("Content-Type"), nullptr);
    EXPECT_EQ(*req.header("Content-Type"), "application/json");
    // The token header is sent even when there is no token, with an empty value. The token itself
    // is trimmed.
    ASSERT_NE(req.header("X-QUELT-Hook-Token"), nullptr) << c.target;
    EXPECT_EQ(*req.header("X-QUELT-Hook-Token"), c.token);
    EXPECT_EQ(req.header("X-Evil"), nullptr);
  }
}

TEST(HookRelay, SendsEmptyAndNonJsonPayloadsAsTheyAre) {
  LoopbackServer server;
  // Plain text is no JSON answer, so each run below falls back on its own payload while the body
  // still reaches the server unchanged.
  server.answer(200, "plain", "text/plain");
  const std::string payloads[] = {"", "not json\n", "  {\"hookEventName\":\"Stop\"}\n"};
  for (const std::string& p : payloads) {
    QueltResult r = hook_relay(server.port(), p);
    ASSERT_FALSE(server.requests().empty());
    EXPECT_EQ(server.requests().back().body, p);
    // Only the last payload contains Stop. The whitespace around it does not keep the relay from
    // reading the event.
    EXPECT_EQ(r.out, p.find("Stop") != std::string::npos ? kStop : "{}");
  }
}

TEST(HookRelay, ATokenThatWouldBreakItsHeaderIsNotSent) {
  LoopbackServer server;
  QueltResult r = hook_relay(server.port(), kStopPayload,
                             {{"QUELT_ENGINEERING_HOOK_TOKEN", "t\r\nX-Evil: 1"}});
  EXPECT_EQ(r.out, kStop);
  expect_clean_exit(r);
  // The whole request is dropped, not just the header, and the relay prints its fallback.
  EXPECT_TRUE(server.requests().empty());
}

TEST(HookRelay, PortOptionTakesTheFirstValueWithAnOptionalPlus) {
  LoopbackServer server;
  const std::string p = std::to_string(server.port());
  // Also shows that the options may come in either order and that a leading zero is accepted. The
  // second list would fail if the later --port 1 won.
  const std::vector<std::string> arg_lists[] = {
      {"--hook-relay", "--port", "+" + p},
      {"--hook-relay", "--port", p, "--port", "1"},
      {"--port", p, "--hook-relay"},
      {"--port", "0" + p, "--hook-relay"},
  };
  for (const auto& args : arg_lists) {
    size_t before = server.requests().size();
    QueltResult r = run_quelt(args, kStopPayload);
    EXPECT_EQ(r.out, "{}") << args[2];
    EXPECT_EQ(server.requests().size(), before + 1) << args[2];
  }
}

// Every unusable --port value means the default port 45913; one test owns that port.
TEST(HookRelay, UnusablePortValuesUseTheDefaultPort) {
  // Held by pointer because the constructor throws when the port is taken: it must run inside the
  // try, yet the server has to live on after it.
  std::unique_ptr<LoopbackServer> server;
  try {
    server = std::make_unique<LoopbackServer>(45913);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "port 45913 is taken here: " << e.what();
  }
  using Args = std::vector<std::string>;
  // 70000 is above 65535, the space in " 8080" is not trimmed, and the form with = is not read as
  // the option. All of these must reach the server on the default port.
  const Args arg_lists[] = {
      {"--hook-relay", "--port"},
      {"--hook-relay", "--port", ""},
      {"--hook-relay", "--port", "abc"},
      {"--hook-relay", "--port", "-1"},
      {"--hook-relay", "--port", "70000"},
      {"--hook-relay", "--port", " 8080"},
      {"--hook-relay", "--port=8080"},
      {"--hook-relay"},
      {"--port", "--hook-relay"},  // the switch counts even where the option's value would stand
  };
  for (const Args& args : arg_lists) {
    size_t before = server->requests().size();
    QueltResult r = run_quelt(args, kStopPayload);
    // {} can only be the server's answer, as the fallback would be kStop.
    EXPECT_EQ(r.out, "{}") << args.back();
    EXPECT_EQ(server->requests().size(), before + 1) << args.back();
  }
  // 0 is a usable value: the relay tries port 0, fails, and does not fall back to 45913.
  size_t before = server->requests().size();
  QueltResult r = run_quelt({"--hook-relay", "--port", "0"}, kStopPayload);
  EXPECT_EQ(r.out, kStop);
  // An unchanged count shows that nothing was sent to the default port.
  EXPECT_EQ(server->requests().size(), before);
}

}  // namespace
}  // namespace quelt_test
