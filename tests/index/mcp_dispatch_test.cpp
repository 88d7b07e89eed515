// The dispatcher, the catalogue and the router of `quelt-index`, in process: replies as the agent
// reads them, keys in byte order, defaults of missing or mistyped arguments, the delivery bridge.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.hpp"
#include "index/index_connection.hpp"
#include "index/index_rpc.hpp"
#include "index/index_tools.hpp"
#include "index_fixture.hpp"
#include "support/loopback_server.hpp"

namespace quelt_lib::index {
namespace {

namespace json = core::json;
using json::ordered_json;
using quelt_test::IndexFixture;
using quelt_test::LoopbackServer;
using quelt_test::ScopedEnv;

// Feeds JSON-RPC messages to the dispatcher in this process and compares the replies, mostly as
// exact text. reply_line parses a message, dispatches it and prints the compact reply; call wraps
// a tool name and arguments into a tools/call message and parses that line again. A null
// connection stands for a project without an index, and IndexFixture supplies one where rows are
// needed. The delivery tests pass no index and talk to a loopback server found through environment
// variables, so identity() has to run before their calls. A last test covers the read-only open
// itself.
json::Value parse(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << v.error() << ": " << text;
  return v ? *v : json::Value();
}

// The compact reply line, or "" for no reply.
std::string reply_line(const std::string& message, IndexConnection* index = nullptr, const std::string& root = "/p") {
  std::optional<ordered_json> reply = dispatch_index_rpc(parse(message), index, root);
  return reply ? json::to_compact(*reply) : std::string();
}

// The arguments are pasted in as raw JSON, so a test can send an array or a number where an object
// belongs. The text must still be valid JSON, or the parse fails before the dispatch.
ordered_json call(IndexConnection* index, const std::string& name, const std::string& arguments = "{}") {
  const std::string message =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + name + R"(","arguments":)" + arguments + "}}";
  return ordered_json::parse(reply_line(message, index));
}

std::string text_of(const ordered_json& reply) { return reply["result"]["content"][0]["text"].get<std::string>(); }
bool is_error(const ordered_json& reply) { return reply["result"]["isError"].get<bool>(); }

TEST(IndexDispatch, MethodsIdsAndNotifications) {
  // A ping without an id is still answered, with id null, and an id of any JSON type comes back
  // unchanged. A method that is not a string counts as unknown. Notifications get no reply, and
  // neither does a message that is not an object, so a batch array is dropped whole.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"id":7,"method":"ping"})", R"({"id":7,"jsonrpc":"2.0","result":{}})"},
      {R"({"method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":"s","method":"shutdown"})", R"({"id":"s","jsonrpc":"2.0","result":null})"},
      {R"({"id":"r","method":"resources/list"})",
       R"({"error":{"code":-32601,"message":"Method not found"},"id":"r","jsonrpc":"2.0"})"},
      {R"({"id":null,"method":"Ping"})", R"({"error":{"code":-32601,"message":"Method not found"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":[1,{"b":2}],"method":7})",
       R"({"error":{"code":-32601,"message":"Method not found"},"id":[1,{"b":2}],"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {R"([{"id":1,"method":"ping"}])", ""},
      {"7", ""},
  };
  for (const auto& [message, want] : cases) EXPECT_EQ(reply_line(message), want) << message;
}

TEST(IndexDispatch, InitializeEchoesAStringProtocolVersionOnly) {
  // A version sent as a string is returned as it came; a number or a missing params object gives
  // the default 2024-11-05.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})", "2025-03-26"},
      {R"({"id":1,"method":"initialize","params":{"protocolVersion":5}})", "2024-11-05"},
      {R"({"id":1,"method":"initialize"})", "2024-11-05"},
  };
  for (const auto& [message, version] : cases) {
    ordered_json reply = ordered_json::parse(reply_line(message));
    const ordered_json& result = reply["result"];
    EXPECT_EQ(result["protocolVersion"], version);
    EXPECT_EQ(json::to_compact(result["capabilities"]), R"({"tools":{}})");
    EXPECT_EQ(json::to_compact(result["serverInfo"]), R"({"name":"quelt-index","version":"1.3.18"})");
    // The length is counted in bytes, so changing the instructions text means changing this number
    // too.
    EXPECT_EQ(result["instructions"].get<std::string>().size(), 916u);
    std::vector<std::string> keys;
    // ordered_json keeps the order in which keys were parsed, so this list is the order on the
    // wire.
    for (const auto& [key, value] : result.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"capabilities", "instructions", "protocolVersion", "serverInfo"}));
  }
}

TEST(IndexCatalogue, SeventeenToolsInOrderWithTheirSchemas) {
  ordered_json reply = ordered_json::parse(reply_line(R"({"id":1,"method":"tools/list"})"));
  const ordered_json& tools = reply["result"]["tools"];
  std::vector<std::string> names;
  for (const ordered_json& tool : tools) names.push_back(tool["name"]);
  // The order is part of the check, and the positions 0, 4, 14 and 16 used below depend on it.
  EXPECT_EQ(names, (std::vector<std::string>{"search_symbols", "goto_definition", "file_outline", "find_references",
                                             "module_graph", "search_text", "index_status", "call_hierarchy",
                                             "type_hierarchy", "who_imports", "get_symbol_source",
                                             "engineering_history", "engineering_candidate_lessons",
                                             "engineering_check_markdown", "delivery_propose", "delivery_status",
                                             "delivery_cancel"}));
  for (const char* empty : {"index_status", "delivery_status"}) {
    const ordered_json& tool = tools[std::find(names.begin(), names.end(), empty) - names.begin()];
    EXPECT_EQ(json::to_compact(tool["inputSchema"]), R"({"properties":{},"type":"object"})") << empty;
  }
  // The path is optional, so the schema has no "required" key at all, not an empty list.
  EXPECT_EQ(json::to_compact(tools[4]["inputSchema"]),
            R"({"properties":{"path":{"description":"可选，文件相对路径","type":"string"}},"type":"object"})");
  EXPECT_EQ(json::to_compact(tools[0]),
            R"({"description":"模糊搜索代码符号定义（函数/类/方法/结构体/接口等）。比 grep 更精确，适合按名查找定义所在。",)"
            R"("inputSchema":{"properties":{"kind":{"description":"可选，按类型过滤，如 function/class/method/struct","type":"string"},)"
            R"("limit":{"description":"返回上限，默认 30","type":"integer"},"query":{"description":"符号名或片段","type":"string"}},)"
            R"("required":["query"],"type":"object"},"name":"search_symbols"})");
  const ordered_json& propose = tools[14]["inputSchema"];
  EXPECT_EQ(json::to_compact(propose["properties"]["commands"]["items"]), R"({"items":{"type":"string"},"type":"array"})");
  // Object keys are sorted, but this is an array and keeps the order in which it was written:
  // sorted, commands would come before goal.
  EXPECT_EQ(json::to_compact(propose["required"]), R"(["goal","scope","commands"])");
  EXPECT_EQ(json::to_compact(tools[16]["inputSchema"]),
            R"({"properties":{"taskId":{"type":"string"}},"required":["taskId"],"type":"object"})");
}

TEST(IndexRouter, WithoutAnIndexEveryIndexNameGetsTheNotice) {
  // The missing index is noticed before the name is looked up, so even an unknown or empty name
  // gets the notice, and as a normal result, not an error.
  for (const char* name : {"search_symbols", "index_status", "no_such_tool", "", "engineering_history"}) {
    ordered_json reply = call(nullptr, name);
    EXPECT_EQ(text_of(reply), kNoIndexNotice) << name;
    EXPECT_FALSE(is_error(reply)) << name;
  }
  EXPECT_EQ(reply_line(R"({"id":2,"method":"tools/call"})"),
            std::string(R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":")") + kNoIndexNotice +
                R"(","type":"text"}],"isError":false}})");
}

TEST(IndexRouter, WithAnIndexUnknownNamesAndDefaults) {
  IndexFixture fx;
  // Forty rows, item100 to item139, are more than the default limit of 30, so a fallback to the
  // default can be told from no limit at all.
  for (int i = 0; i < 40; ++i) fx.def("src/a.rs", "item" + std::to_string(100 + i), "function", i + 1, i + 1);
  IndexConnection db(fx.reader());
  // Without params the tool name is taken as empty, and with an index present that is an unknown
  // tool.
  EXPECT_EQ(reply_line(R"({"id":3,"method":"tools/call"})", &db),
            R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"未知工具: ","type":"text"}],"isError":true}})");
  ordered_json unknown = call(&db, "nope");
  EXPECT_EQ(text_of(unknown), "未知工具: nope");
  EXPECT_TRUE(is_error(unknown));
  // A negative, fractional or string limit falls back to 30, while 0 is raised to 1. 4294967298 is
  // 2^32 + 2, so its low 32 bits leave 2.
  const std::vector<std::pair<std::string, size_t>> limits = {
      {R"({"query":"item"})", 30},           {R"({"query":"item","limit":-5})", 30},
      {R"({"query":"item","limit":2.5})", 30}, {R"({"query":"item","limit":"10"})", 30},
      {R"({"query":"item","limit":0})", 1},    {R"({"query":"item","limit":4})", 4},
      {R"({"query":"item","limit":4294967298})", 2},  // the low 32 bits
      {"[1]", 30},  // arguments that are no object: every default, the empty query matches all
  };
  for (const auto& [arguments, rows] : limits) {
    ordered_json reply = call(&db, "search_symbols", arguments);
    EXPECT_FALSE(is_error(reply)) << arguments;
    EXPECT_EQ(ordered_json::parse(text_of(reply)).size(), rows) << arguments;
  }
  // Pretty text with two-space indentation and the hit's keys in byte order.
  EXPECT_EQ(text_of(call(&db, "goto_definition", R"({"name":"item100"})")),
            "[\n  {\n    \"endLine\": 1,\n    \"file\": \"src/a.rs\",\n    \"kind\": \"function\",\n    \"line\": 1,\n"
            "    \"name\": \"item100\",\n    \"signature\": \"\"\n  }\n]");
  // A name that is not a string counts as empty, and an exact lookup of an empty name finds
  // nothing; this is a normal empty result, not an error.
  EXPECT_EQ(text_of(call(&db, "goto_definition", R"({"name":5})")), "[]");
  EXPECT_EQ(text_of(call(&db, "goto_definition", R"({"name":"item100","kind":7})")).substr(0, 1), "[");
  // With its spaces the query has four characters, but it is trimmed to ab before the check and so
  // falls below three.
  ordered_json short_text = call(&db, "search_text", R"({"query":" ab "})");
  EXPECT_TRUE(is_error(short_text));
  EXPECT_EQ(text_of(short_text), "全文检索关键词至少 3 个字符（trigram 限制）");
}

// The delivery tools need no index and read the terminal's identity on every call.
class DeliveryBridgeTest : public ::testing::Test {
 protected:
  // Sets the four variables that tell the delivery tools which terminal they run in. The guards
  // live in env_, so the values last until the next identity() call or the end of the test.
  void identity(const std::optional<std::string>& port, const std::optional<std::string>& tab,
                const std::optional<std::string>& token = "hook-token", const std::optional<std::string>& gen = "3") {
    // The old guards go before the new ones are made; dropped later, they could undo the values
    // just set.
    env_.clear();
    env_.push_back(std::make_unique<ScopedEnv>("QUELT_HOOK_PORT", port));
    env_.push_back(std::make_unique<ScopedEnv>("QUELT_TAB_ID", tab));
    env_.push_back(std::make_unique<ScopedEnv>("QUELT_ENGINEERING_HOOK_TOKEN", token));
    env_.push_back(std::make_unique<ScopedEnv>("QUELT_PTY_GEN", gen));
  }
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_F(DeliveryBridgeTest, AnswersRefusalsAndTheActionOverride) {
  LoopbackServer bridge;
  identity(std::to_string(bridge.port()), "tab-1");
  bridge.answer(200, R"({"status":"pending_confirmation","proposalId":"p1"})");
  // The arguments carry their own action, "cancel", which must not win over the one that belongs
  // to the tool: the body below says "propose".
  ordered_json ok = call(nullptr, "delivery_propose", R"({"goal":"g","action":"cancel","scope":["src/"]})");
  EXPECT_FALSE(is_error(ok));
  // The bridge sent status before proposalId; the reply text is printed again with its keys
  // sorted.
  EXPECT_EQ(text_of(ok), R"({"proposalId":"p1","status":"pending_confirmation"})");
  auto requests = bridge.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/quelt-delivery?tab=tab-1&gen=3");
  EXPECT_EQ(*requests[0].header("X-QUELT-Hook-Token"), "hook-token");
  EXPECT_EQ(*requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body, R"({"action":"propose","goal":"g","scope":["src/"]})");

  struct Case {
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {403, R"({"error":"终端未注册"})", "终端未注册"},
      {500, "Internal error", kBridgeRefused},
      {409, R"({"error":5})", kBridgeRefused},
  };
  for (const Case& c : cases) {
    bridge.answer(c.status, c.body);
    // The arguments are the number 7, not an object, so nothing is merged and the body carries the
    // action alone.
    ordered_json reply = call(nullptr, "delivery_status", "7");
    EXPECT_TRUE(is_error(reply)) << c.body;
    EXPECT_EQ(text_of(reply), c.want) << c.body;
  }
  EXPECT_EQ(bridge.requests().back().body, R"({"action":"status"})");
  // A 200 status is not enough: a body that cannot be parsed is reported as an error. Only the
  // start of the text is compared, since more detail may follow it.
  bridge.answer(200, "not json");
  ordered_json bad = call(nullptr, "delivery_cancel", R"({"taskId":"t"})");
  EXPECT_TRUE(is_error(bad));
  EXPECT_EQ(text_of(bad).rfind(kBridgeUnparsable, 0), 0u) << text_of(bad);
}

TEST_F(DeliveryBridgeTest, OddTerminalIdsAreEncodedAndMissingIdentityRefused) {
  LoopbackServer bridge;
  // The tab id tries to add a second gen parameter and, through its line break, a header of its
  // own. The '#' in the generation would otherwise start a fragment.
  identity(std::to_string(bridge.port()), "a b&gen=9\r\nX-Evil: 1", "hook-token", "2#x");
  EXPECT_FALSE(is_error(call(nullptr, "delivery_status")));
  ASSERT_EQ(bridge.requests().size(), 1u);
  // The '&', '=', '#', space and line break are percent-encoded, so the whole id stays one query
  // value; the colon is left as it is.
  EXPECT_EQ(bridge.requests()[0].target, "/quelt-delivery?tab=a%20b%26gen%3D9%0D%0AX-Evil:%201&gen=2%23x");
  EXPECT_EQ(bridge.requests()[0].header("X-Evil"), nullptr);

  const std::string port = std::to_string(bridge.port());
  struct Case {
    std::optional<std::string> port, tab, token;
    std::string want;
  } cases[] = {
      {std::nullopt, "t", "k", kNotInTerminal},
      {"70000", "t", "k", kNotInTerminal},
      {port, "", "k", kNoTerminalIdentity},
      {port, "t", std::nullopt, kNoTerminalIdentity},
  };
  for (const Case& c : cases) {
    identity(c.port, c.tab, c.token);
    ordered_json reply = call(nullptr, "delivery_status");
    EXPECT_TRUE(is_error(reply));
    EXPECT_EQ(text_of(reply), c.want);
  }
  // The identity is complete here but nothing listens on the port, so the failure comes from the
  // connection itself.
  quelt_test::ClosedPort closed;
  identity(std::to_string(closed.port()), "t");
  ordered_json refused = call(nullptr, "delivery_status");
  EXPECT_TRUE(is_error(refused));
  EXPECT_EQ(text_of(refused).rfind(kBridgeUnreachable, 0), 0u) << text_of(refused);
  // Still the one request from the start of the test, so none of the refused calls reached the
  // bridge.
  EXPECT_EQ(bridge.requests().size(), 1u);
}

}  // namespace
}  // namespace quelt_lib::index

namespace quelt_lib::index {
namespace {

// Opens a missing path, which must fail without leaving a file, then a real database made by a
// writer whose scope ends before the reader opens. The reader has to reject an insert and still
// answer a query.
TEST(IndexReadOnlyOpen, NeverCreatesAndRefusesWrites) {
  quelt_test::TempDir dir;
  EXPECT_FALSE(open_index_db_readonly(dir / "missing.db"));
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.db"));
  {
    auto writer = open_index_db(dir / "i.db");
    ASSERT_TRUE(writer) << writer.error();
  }
  auto reader = open_index_db_readonly(dir / "i.db");
  ASSERT_TRUE(reader) << reader.error();
  EXPECT_FALSE(reader->exec("INSERT INTO meta (key, value) VALUES ('k', 'v')"));
  auto count = reader->prepare("SELECT COUNT(*) FROM files");
  ASSERT_TRUE(count) << count.error();
  // COUNT(*) gives one row even for an empty table, so getting a row shows that reading works
  // without any data in files.
  EXPECT_EQ(*count->step(), core::sqlite::Step::Row);
}

}  // namespace
}  // namespace quelt_lib::index
