// `quelt --mcp-index` as an agent CLI runs it: line framing on stdio, the local index, and the
// pool's answers that must not be relayed.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "core/sqlite.hpp"
#include "index/index_db.hpp"
#include "index/index_rpc.hpp"
#include "support/loopback_server.hpp"
#include "support/quelt_runner.hpp"
#include "support/temp_home.hpp"

namespace quelt_test {
namespace {

using Env = std::map<std::string, std::string>;

// What a pool writes back on the connection, and the line the agent must get for it.
struct PoolReply {
  const char* name;
  std::string raw;
  std::string want;
};

class IndexServerTest : public ::testing::Test {
 protected:
  IndexServerTest() {
    ScopedEnv data("XDG_DATA_HOME", data_.path().string());
    auto db = quelt_lib::index::open_index_db(quelt_lib::index::index_db_path(kRoot));
    EXPECT_TRUE(db) << db.error();
    quelt_lib::core::Status s = db->exec(
        "INSERT INTO files (id, rel_path, mtime_ms, lang) VALUES (1, 'src/a.rs', 0, 'rust');"
        "INSERT INTO symbols (file_id, name, kind, is_def, start_line, end_line, signature) "
        "VALUES (1, 'alpha', 'function', 1, 2, 3, 'fn alpha()');");
    EXPECT_TRUE(s) << s.error();
  }
  QueltResult run(const std::string& input, Env env = {}) {
    env["XDG_DATA_HOME"] = data_.path().string();
    return run_quelt({"--mcp-index", "--project", kRoot}, input, env);
  }
  // kCall against a pool that writes `reply.raw` back; what the agent got must be `reply.want`.
  // Returns the body of the one request the pool received.
  std::string relay(const PoolReply& reply);
  static constexpr const char* kRoot = "/work/fixture-project";
  TempDir data_;
};

constexpr const char* kCall =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"goto_definition","arguments":{"name":"alpha"}}})";

std::string local_answer() {
  nlohmann::ordered_json text = "[\n  {\n    \"endLine\": 3,\n    \"file\": \"src/a.rs\",\n    \"kind\": \"function\",\n"
                                "    \"line\": 2,\n    \"name\": \"alpha\",\n    \"signature\": \"fn alpha()\"\n  }\n]";
  return R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":)" + text.dump() + R"(,"type":"text"}],"isError":false}})" "\n";
}

TEST_F(IndexServerTest, FramingOfLinesAndTheLocalIndex) {
  const std::string input = std::string("\n  \n") + "not json\n[1,2]\n42\n" +
                            R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n" +
                            R"({"id":{"z":1},"method":"shutdown"})" "\n" +
                            kCall + "\r\n" +
                            R"({"id":"x","method":"ping"})" "\n" +
                            "\xc3\x28\n" +
                            R"({"id":2,"method":"ping"})" "\n";
  QueltResult r = run(input);
  EXPECT_EQ(r.out, R"({"id":{"z":1},"jsonrpc":"2.0","result":null})" "\n" + local_answer() +
                       R"({"id":"x","jsonrpc":"2.0","result":{}})" "\n");
  // Unparseable lines and arrays pass in silence; the line that is not UTF-8 ends the session
  // with one line on standard error and a failing status.
  EXPECT_EQ(r.err, "quelt --mcp-index: stopped: a line of standard input is not valid UTF-8\n");
  EXPECT_FALSE(r.status.success()) << r.status.to_string();
}

Env pool_env(uint16_t port) { return {{"QUELT_HOOK_PORT", std::to_string(port)}, {"QUELT_MCP_POOL_TOKEN", "tok"}}; }

std::string IndexServerTest::relay(const PoolReply& reply) {
  LoopbackServer pool;
  pool.answer_raw(reply.raw);
  QueltResult r = run(std::string(kCall) + "\n", pool_env(pool.port()));
  EXPECT_EQ(r.out, reply.want) << reply.name;
  auto requests = pool.requests();
  EXPECT_EQ(requests.size(), 1u) << reply.name;
  return requests.empty() ? std::string() : requests[0].body;
}

// A pool answer that was cut, or whose body is not as long as it says, is answered locally.
TEST_F(IndexServerTest, CutOrMislabelledPoolAnswersAreAnsweredLocally) {
  const std::string good = R"({"id":1,"jsonrpc":"2.0","result":{"pool":true}})";
  const PoolReply cases[] = {
      {"exact length", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(good.size()) + "\r\n\r\n" + good,
       good + "\n"},
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(good.size() + 10) + "\r\n\r\n" + good,
       local_answer()},
      {"long body", "HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\n" + good, local_answer()},
      {"beyond the read cap", "HTTP/1.1 200 OK\r\n\r\n" + good + std::string(2101248, ' '), local_answer()},
  };
  for (const PoolReply& c : cases) (void)relay(c);
}

// The request carries the message in its envelope as sent; the answer is relayed as one line,
// trimmed and made valid UTF-8.
TEST_F(IndexServerTest, PoolAnswersAreRelayedAsOneTrimmedValidLine) {
  const std::string good = R"({"id":1,"jsonrpc":"2.0","result":{"pool":true}})";
  const auto ok = [](const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const PoolReply cases[] = {
      {"as it is", ok(good), good + "\n"},
      {"an array", ok("[" + good + "]"), "[" + good + "]\n"},
      {"padded", ok(" \r\n\t" + good + "\n\n "), good + "\n"},
      {"ends in a non-breaking space", ok(good + "\xc2\xa0"), good + "\n"},
      {"not UTF-8", ok(R"({"id":1,"result":")" "\xff" R"("})"), R"({"id":1,"result":")" "\xef\xbf\xbd" R"("})" "\n"},
      {"blank", ok("  \n"), ""},
  };
  for (const PoolReply& c : cases) {
    EXPECT_EQ(relay(c), std::string(R"({"projectRoot":"/work/fixture-project","rpc":)") + kCall + "}") << c.name;
  }
}

TEST_F(IndexServerTest, ASilentPoolIsAnsweredLocallyAfterItsTimeLimit) {
  LoopbackServer pool;
  pool.stall();
  QueltResult r = run(std::string(kCall) + "\n", pool_env(pool.port()));
  EXPECT_EQ(r.out, local_answer());
}

// The delivery tools carry this terminal's identity: forwarded, they would run in the desktop
// process with none.
TEST_F(IndexServerTest, DeliveryToolsAreAnsweredHereInPoolMode) {
  // The pool and the bridge share the hook port, as in the application.
  LoopbackServer both;
  both.answer(200, R"({"status":"canceling"})");
  Env env = pool_env(both.port());
  both.on_target("/quelt-mcp-pool", [](LoopbackServer& s) { s.answer(200, R"({"from":"pool"})"); });
  env["QUELT_TAB_ID"] = "tab-9";
  env["QUELT_ENGINEERING_HOOK_TOKEN"] = "hook";
  env["QUELT_PTY_GEN"] = "1";
  const std::string input =
      std::string(R"({"id":1,"method":"tools/call","params":{"name":"delivery_cancel","arguments":{"taskId":"t1"}}})") +
      "\n" + R"({"id":2,"method":"tools/call","params":{"name":"search_symbols","arguments":{"query":"a"}}})" + "\n";
  QueltResult r = run(input, env);
  EXPECT_EQ(r.out, R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\"status\":\"canceling\"}","type":"text"}],"isError":false}})"
                   "\n" R"({"from":"pool"})" "\n");
  auto requests = both.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/quelt-delivery?tab=tab-9&gen=1");
  EXPECT_EQ(requests[0].body, R"({"action":"cancel","taskId":"t1"})");
  EXPECT_EQ(requests[1].target, "/quelt-mcp-pool");
}

}  // namespace
}  // namespace quelt_test
