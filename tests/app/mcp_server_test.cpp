// The stdio MCP modes: one answer line per request, in order, through the in-app pool when the
// environment names it, else from the project's own index.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "support/quelt_runner.hpp"
#include "support/loopback_server.hpp"

namespace quelt_test {
namespace {

using Env = std::map<std::string, std::string>;

// Both servers write every object with its keys in byte order.
std::string not_found(const std::string& id) {
  // id is pasted in as JSON text, not as a string value: "1" yields a number, "\"b\"" a string and
  // "null" a null.
  return R"({"error":{"code":-32601,"message":"Method not found"},"id":)" + id + R"(,"jsonrpc":"2.0"})";
}
// Takes the mode first and ignores it, so the loops over both servers can state their expectation
// per mode although the answer is the same.
std::string not_found(const std::string&, const std::string& id) { return not_found(id); }

// A method neither server serves, so that a local answer is the same in both.
constexpr const char* kRequest = R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})";

// The two variables that together switch forwarding on; tests of a missing or bad one build their
// environment by hand.
Env pool_env(uint16_t port, std::string token = "pool-token") {
  return {{"QUELT_HOOK_PORT", std::to_string(port)}, {"QUELT_MCP_POOL_TOKEN", std::move(token)}};
}

// A line that is not UTF-8 is a failed read: the server ends there, the lines after it unread.
// The index server says so in one line on standard error and a failing status, so that a client
// and its log can tell broken input from a finished session.
TEST(StdioMcpModes, ALineThatIsNotUtf8EndsTheServer) {
  // Three lines, the middle one starting with the byte 0xff, which occurs nowhere in UTF-8. Only
  // id 1 may be answered: an answer to id 2 would mean the server had read on.
  const std::string input = std::string(R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})") + "\n" +
                            "\xff\xfe\n" + R"({"jsonrpc":"2.0","id":2,"method":"resources/list"})" + "\n";
  for (const char* mode : {"--mcp-index", "--mcp-image"}) {
    QueltResult r = run_quelt({mode}, input);
    EXPECT_EQ(r.out, not_found(mode, "1") + "\n") << mode;
    if (std::string(mode) == "--mcp-index") {
      EXPECT_FALSE(r.status.success()) << r.status.to_string();
      EXPECT_NE(r.err.find("UTF-8"), std::string::npos) << r.err;
      // One line break in total, and as the last character, means exactly one complete line.
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_EQ(r.err.back(), '\n') << r.err;
    } else {
      EXPECT_TRUE(r.status.success()) << mode << ": " << r.status.to_string();
    }
  }
}

TEST(StdioMcpModes, SkipBlankAndNonJsonLinesAndAnswerRequestsInOrder) {
  // Ten lines, three answers. The blank lines, the text, the cut-off object, the bare 7 and the
  // notification without an id stay silent. The requests with ids 1, "b" and null are answered
  // despite the tab, the CRLF and the missing final line break.
  const std::string input = std::string("\n   \n") +
                            "not json\n"
                            "{\"id\":\n" +
                            R"({"jsonrpc":"2.0","id":1,"method":"resources/list","params":{}})" "\n" +
                            R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n" +
                            "7\n"
                            "\t " R"({"jsonrpc":"2.0","id":"b","method":"prompts/list"})" " \r\n" +
                            R"({"jsonrpc":"2.0","id":null,"method":"resources/read"})";  // last line, no line break
  for (const char* mode : {"--mcp-index", "--mcp-image"}) {
    // An id that is present but null still marks a request, so it gets an answer carrying null,
    // unlike the notification, which has no id.
    const std::string want =
        not_found(mode, "1") + "\n" + not_found(mode, "\"b\"") + "\n" + not_found(mode, "null") + "\n";
    QueltResult r = run_quelt({mode}, input);
    EXPECT_EQ(r.out, want) << mode;
    EXPECT_EQ(r.err, "") << mode;
    EXPECT_TRUE(r.status.success()) << mode << ": " << r.status.to_string();
  }
}

// A line is held only up to the pool's body limit (2 MiB): a longer one is answered with an error
// and skipped, and the lines after it are served as usual.
TEST(IndexMcp, ALineBeyondThePoolLimitIsRefusedAndTheServerGoesOn) {
  const size_t limit = size_t(2) << 20;
  const std::string fits = R"({"jsonrpc":"2.0","id":2,"method":"prompts/list","params":{"pad":")";
  // The 3 taken off is the length of the closing "}} (a quote and two braces), so the line is
  // exactly 2097152 bytes and sits on the limit, line break not counted.
  const std::string longest = fits + std::string(limit - fits.size() - 3, 'x') + "\"}}";
  ASSERT_EQ(longest.size(), limit);
  // In order: a line of over 3 MiB, one exactly at the limit, a short request, and limit + 1
  // spaces. The last shows that length is judged before blankness, since a short blank line would
  // be skipped silently.
  const std::string input = R"({"jsonrpc":"2.0","id":1,"method":"prompts/get","params":{"pad":")" +
                            std::string(3 << 20, 'x') + "\"}}\n" + longest + "\n" + kRequest + "\n" +
                            std::string(limit + 1, ' ') + "\n";
  // The id is null although the first long line holds id 1, because a skipped line is not parsed
  // for one.
  const std::string too_long =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: line longer than 2097152 bytes"}})";
  QueltResult r = run_quelt({"--mcp-index"}, input);
  // Both refused lines get the same error at their own place in the sequence, so a client can
  // still match answers by order.
  EXPECT_EQ(r.out, too_long + "\n" + not_found("2") + "\n" + not_found("1") + "\n" + too_long + "\n");
  EXPECT_TRUE(r.status.success()) << r.status.to_string();
}

TEST(IndexMcp, ForwardsTheRequestToThePoolAsOneRawRequest) {
  LoopbackServer pool;
  pool.answer(200, R"({"jsonrpc":"2.0","id":3,"result":{}})");
  // The spaces, the non-ASCII character and the 2.5 are there to show what forwarding changes:
  // layout is dropped, while key order and values are kept.
  const std::string line = R"(  {"jsonrpc": "2.0", "id": 3, "method" : "tools/list", "params": {"b": [1, 2.5, "页"]}}  )";
  QueltResult r = run_quelt({"--mcp-index", "--project", "/work/p \"q\""}, line + "\n", pool_env(pool.port(), " tok "));
  EXPECT_EQ(r.out, std::string(R"({"jsonrpc":"2.0","id":3,"result":{}})") + "\n");
  EXPECT_EQ(r.err, "");
  auto requests = pool.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The request is written out again in compact form inside an envelope, and the quotes in the
  // project path are escaped.
  const std::string body =
      R"({"projectRoot":"/work/p \"q\"","rpc":{"jsonrpc":"2.0","id":3,"method":"tools/list","params":{"b":[1,2.5,"页"]}}})";
  // The token " tok " goes out with its own spaces, hence two spaces after the colon.
  // Content-Length counts bytes, so the one Chinese character adds three.
  const std::string want = "POST /quelt-mcp-pool HTTP/1.1\r\n"
                           "Host: 127.0.0.1:" + std::to_string(pool.port()) + "\r\n"
                           "Content-Type: application/json\r\n"
                           "X-QUELT-Mcp-Token:  tok \r\n"
                           "Content-Length: " + std::to_string(body.size()) + "\r\n"
                           "Connection: keep-alive\r\n"
                           "\r\n" + body;
  EXPECT_EQ(requests[0].raw, want);
}

TEST(IndexMcp, PoolRepliesDecideBetweenAnswerSilenceAndLocalAnswer) {
  const std::string local = not_found("1") + "\n";
  // A 200 with text is passed on with the surrounding white space trimmed; a blank 200 or a 204
  // means there is nothing to say and prints nothing. Other statuses, broken headers and a dropped
  // connection fall back to the local answer, so the client is not left waiting.
  struct Case {
    const char* name;
    std::function<void(LoopbackServer&)> script;
    std::string want;
  } cases[] = {
      {"padded answer", [](LoopbackServer& s) { s.answer(200, " \r\n {\"id\":1,\"result\":{}}\n\t "); },
       "{\"id\":1,\"result\":{}}\n"},
      {"blank 200", [](LoopbackServer& s) { s.answer(200, " \n "); }, ""},
      {"empty 200", [](LoopbackServer& s) { s.answer(200, ""); }, ""},
      {"no content", [](LoopbackServer& s) { s.answer(204, ""); }, ""},
      {"server error", [](LoopbackServer& s) { s.answer(500, "{\"id\":1}"); }, local},
      {"forbidden", [](LoopbackServer& s) { s.answer(403, "forbidden"); }, local},
      {"no end of headers", [](LoopbackServer& s) { s.answer_raw("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n{}"); }, local},
      {"status line of one word", [](LoopbackServer& s) { s.answer_raw("HTTP/1.1\r\n\r\n{\"id\":1}"); }, local},
      {"status not a number", [](LoopbackServer& s) { s.answer_raw("HTTP/1.1 OK\r\n\r\n{\"id\":1}"); }, local},
      {"closed without answer", [](LoopbackServer& s) { s.close_without_answer(); }, local},
  };
  for (const Case& c : cases) {
    LoopbackServer pool;
    c.script(pool);
    QueltResult r = run_quelt({"--mcp-index", "--project", "/p"}, std::string(kRequest) + "\n", pool_env(pool.port()));
    EXPECT_EQ(r.out, c.want) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_TRUE(r.status.success()) << c.name;
    // One request even in the failing cases: a bad reply leads to the local answer, not to a
    // second try.
    EXPECT_EQ(pool.requests().size(), 1u) << c.name;
  }
  // A refused connection has the same result as a bad reply: the local answer, with nothing on
  // standard error.
  ClosedPort refused;
  QueltResult r = run_quelt({"--mcp-index"}, std::string(kRequest) + "\n", pool_env(refused.port()));
  EXPECT_EQ(r.out, local);
  EXPECT_EQ(r.err, "");
}

TEST(IndexMcp, EachRequestTakesAFreshPoolConnection) {
  LoopbackServer pool;
  pool.answer(200, "{\"ok\":true}");
  std::string input;
  // Three requests with ids 1 to 3. The pool's reply carries no id, so the order is checked on the
  // bodies the pool received.
  for (int id = 1; id <= 3; ++id) input += R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})" "\n";
  QueltResult r = run_quelt({"--mcp-index", "--project", "/p"}, input, pool_env(pool.port()));
  EXPECT_EQ(r.out, "{\"ok\":true}\n{\"ok\":true}\n{\"ok\":true}\n");
  auto requests = pool.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(requests[i].body.find("\"id\":" + std::to_string(i + 1)), std::string::npos) << requests[i].body;
  }
}

TEST(IndexMcp, ForwardingIsOffWithoutAUsablePortAndToken) {
  LoopbackServer pool;
  const std::string port = std::to_string(pool.port());
  // Either variable missing, a port of 0, one that is not a number or is above 65535, and a token
  // that is empty, blank or not UTF-8: each one alone must turn forwarding off.
  const Env envs[] = {
      {},
      {{"QUELT_HOOK_PORT", port}},
      {{"QUELT_MCP_POOL_TOKEN", "tok"}},
      {{"QUELT_HOOK_PORT", "0"}, {"QUELT_MCP_POOL_TOKEN", "tok"}},
      {{"QUELT_HOOK_PORT", "abc"}, {"QUELT_MCP_POOL_TOKEN", "tok"}},
      {{"QUELT_HOOK_PORT", "70000"}, {"QUELT_MCP_POOL_TOKEN", "tok"}},
      {{"QUELT_HOOK_PORT", port}, {"QUELT_MCP_POOL_TOKEN", ""}},
      {{"QUELT_HOOK_PORT", port}, {"QUELT_MCP_POOL_TOKEN", " \t\n "}},
      {{"QUELT_HOOK_PORT", port}, {"QUELT_MCP_POOL_TOKEN", "\xff"}},
  };
  for (const Env& env : envs) {
    QueltResult r = run_quelt({"--mcp-index", "--project", "/p"}, std::string(kRequest) + "\n", env);
    EXPECT_EQ(r.out, not_found("1") + "\n");
  }
  // Checked after the loop, so a single stray request from any of the environments would show.
  EXPECT_TRUE(pool.requests().empty());
  // "+port" is a usable port, like any other decimal form.
  QueltResult r = run_quelt({"--mcp-index"}, std::string(kRequest) + "\n",
                             {{"QUELT_HOOK_PORT", "+" + port}, {"QUELT_MCP_POOL_TOKEN", "tok"}});
  // No reply was scripted, so "{}" comes from the loopback server itself; a local answer would
  // have been the "Method not found" error.
  EXPECT_EQ(r.out, "{}\n");
  EXPECT_EQ(pool.requests().size(), 1u);
}

TEST(IndexMcp, ATokenThatWouldBreakItsHeaderIsAnsweredLocally) {
  LoopbackServer pool;
  // The line break inside the token would end its header and start another one, so the request
  // must not be sent at all.
  QueltResult r = run_quelt({"--mcp-index", "--project", "/p"}, std::string(kRequest) + "\n",
                             pool_env(pool.port(), "tok\r\nX-Evil: 1"));
  EXPECT_EQ(r.out, not_found("1") + "\n");
  EXPECT_TRUE(pool.requests().empty());
}

TEST(IndexMcp, ProjectRootComesFromTheOptionOrTheWorkingFolder) {
  const std::filesystem::path cwd = scratch_home() / "work folder";
  std::filesystem::create_directories(cwd);
  // Resolved through symbolic links, so that it matches the folder the server reports as its own.
  const std::string cwd_text = std::filesystem::canonical(cwd).string();
  // An option with a value is used even when the value is empty, the first of two wins, and it may
  // stand before the mode. A missing option, or one without a value, falls back to the working
  // folder.
  struct Case {
    std::vector<std::string> args;
    std::string root;
  } cases[] = {
      {{"--mcp-index", "--project", "/repo/a"}, "/repo/a"},
      {{"--mcp-index", "--project", ""}, ""},
      {{"--mcp-index", "--project", "/first", "--project", "/second"}, "/first"},
      {{"--mcp-index"}, cwd_text},
      {{"--mcp-index", "--project"}, cwd_text},
      {{"--project", "/before", "--mcp-index"}, "/before"},
  };
  LoopbackServer pool;
  // A 204 keeps the server silent, so the empty output also confirms that the pool was used and
  // not the local answer.
  pool.answer(204, "");
  // One pool serves all the cases and its request list keeps growing, so this index picks out the
  // request that the current case added.
  size_t seen = 0;
  for (const Case& c : cases) {
    QueltResult r = run_quelt(c.args, std::string(kRequest) + "\n", pool_env(pool.port()), cwd);
    EXPECT_EQ(r.out, "");
    auto requests = pool.requests();
    ASSERT_EQ(requests.size(), seen + 1);
    const std::string& body = requests[seen++].body;
    nlohmann::json envelope = nlohmann::json::parse(body);
    EXPECT_EQ(envelope.at("projectRoot"), c.root) << body;
  }
}

}  // namespace
}  // namespace quelt_test
