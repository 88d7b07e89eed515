// The status-line relay: posts a non-blank payload, prints nothing, ends with status 0.
#include <gtest/gtest.h>

#include <functional>

#include "support/quelt_runner.hpp"
#include "support/loopback_server.hpp"

namespace quelt_test {
namespace {

using Args = std::vector<std::string>;

// The extra arguments go after the port in the order given, so a case can leave a flag without a
// value or repeat it: {"--tab", "t1"} on port 80 gives --statusline-relay --port 80 --tab t1.
Args relay_args(uint16_t port, Args more = {}) {
  Args args = {"--statusline-relay", "--port", std::to_string(port)};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

TEST(StatuslineRelay, PostsThePayloadUnchangedWithTabAndGeneration) {
  // The tab parameter is expected even when it is empty, while gen appears just for a usable
  // number: "+3" becomes 3, but "0" and "x3" are dropped. Of two --tab flags the first wins. In
  // the last case the space, & and = are escaped, so a tab value cannot add a query parameter of
  // its own.
  struct Case {
    Args more;
    std::string target;
  } cases[] = {
      {{}, "/quelt-statusline?tab="},
      {{"--tab"}, "/quelt-statusline?tab="},
      {{"--tab", ""}, "/quelt-statusline?tab="},
      {{"--tab", "t1"}, "/quelt-statusline?tab=t1"},
      {{"--tab", "t1", "--gen", "7"}, "/quelt-statusline?tab=t1&gen=7"},
      {{"--gen", "0"}, "/quelt-statusline?tab="},
      {{"--gen", "+3"}, "/quelt-statusline?tab=&gen=3"},
      {{"--gen", "x3"}, "/quelt-statusline?tab="},
      {{"--gen", "4", "--tab", "t2", "--tab", "t3"}, "/quelt-statusline?tab=t2&gen=4"},
      {{"--tab", "a b&gen=1"}, "/quelt-statusline?tab=a%20b%26gen%3D1"},
  };
  // The leading spaces and the final newline would be lost if the relay trimmed or rewrote the
  // JSON, and the body comparison below would then fail.
  const std::string payload = "  {\"model\":{\"id\":\"m\"}}\n";
  LoopbackServer server;
  server.answer(500, "ignored");
  // The server lives through the whole loop and keeps earlier requests, so seen is the index of
  // the one this run must add. A missing post and a double post both break the size check.
  size_t seen = 0;
  for (const Case& c : cases) {
    QueltResult r = run_quelt(relay_args(server.port(), c.more), payload);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.status.success()) << r.status.to_string();
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), seen + 1) << c.target;
    const RecordedRequest& req = requests[seen++];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, c.target);
    EXPECT_EQ(req.body, payload);
    ASSERT_NE(req.header("Content-Type"), nullptr);
    EXPECT_EQ(*req.header("Content-Type"), "application/json");
    EXPECT_EQ(req.header("X-QUELT-Hook-Token"), nullptr);
  }
}

TEST(StatuslineRelay, SendsNothingForABlankOrUnreadablePayload) {
  // U+3000 is blank but not ASCII, and the byte 0xff in the last payload is not valid UTF-8, so
  // that one is held back although it is not blank.
  const std::string payloads[] = {"", "   ", " \n\t\r\n", "\u3000\n", "{\"x\":\"\xff\"}"};
  LoopbackServer server;
  for (const std::string& p : payloads) {
    QueltResult r = run_quelt(relay_args(server.port()), p);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.status.success());
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(StatuslineRelay, IsSilentWhenTheApplicationFails) {
  struct Case {
    const char* name;
    std::function<void(LoopbackServer&)> script;
  } cases[] = {
      {"stalled", [](LoopbackServer& s) { s.stall(); }},
      {"closed", [](LoopbackServer& s) { s.close_without_answer(); }},
      {"garbage", [](LoopbackServer& s) { s.answer_raw("garbage"); }},
  };
  for (const Case& c : cases) {
    // Each case gets its own server, scripted before the run starts, so one failure mode cannot
    // leak into the next.
    LoopbackServer server;
    c.script(server);
    QueltResult r = run_quelt(relay_args(server.port()), "{}");
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_TRUE(r.status.success()) << c.name;
  }
  ClosedPort closed;
  QueltResult r = run_quelt(relay_args(closed.port()), "{}");
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_TRUE(r.status.success());
}

}  // namespace
}  // namespace quelt_test
