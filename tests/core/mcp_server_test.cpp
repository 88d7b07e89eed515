// The MCP skeleton as a server other than the index uses it: its own name, no instructions, its
// tools, and a context handed to the handler of the tool called.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/json_rpc.hpp"
#include "core/mcp_server.hpp"

namespace quelt_lib::core::mcp {
namespace {

// Passed by reference into each handler, so a test can see what reached it. Of the handlers here
// only echo writes to it.
struct Calls {
  std::vector<std::string> seen;  // "<tool>:<arguments>"
};

// Records the tool name with the arguments as compact JSON, so one string shows both which tool
// was called and what the handler was given.
ToolAnswer echo(const ToolCall& call, Calls& calls) {
  calls.seen.push_back(call.name + ":" + json::to_compact(json::to_nlohmann(call.arguments)));
  return ToolAnswer::ok("echo " + call.name);
}
// A failed answer and a refused one take different routes to the client: this one becomes a normal
// result with isError true, while refusing below becomes a JSON-RPC error object with its own
// code.
ToolAnswer broken(const ToolCall&, Calls&) { return ToolAnswer::failed("no image"); }
ToolAnswer refusing(const ToolCall&, Calls&) { return ToolAnswer::refused(json_rpc::kInvalidParams, "bad size"); }
ToolAnswer unknown(const ToolCall& call, Calls&) { return ToolAnswer::failed("unknown: " + call.name); }

// Built once, on the first call, and shared by later ones; it can be const because what changes
// between calls lives in the Calls argument. The parameter n has a null description, and its
// schema in the tools/list answer then has no description key at all.
const Server<Calls>& image_server() {
  static const Server<Calls> server(
      ServerInfo{"quelt-image", "9.9", ""},
      {{"draw", "Draws.", object_schema({{"prompt", ParamType::String, "what"}, {"n", ParamType::Integer, nullptr}}, {"prompt"}), echo},
       {"broken", "Fails.", object_schema({{"tags", ParamType::Strings, nullptr}}, {}), broken},
       {"strict", "Refuses.", object_schema({}, {}), refusing}},
      unknown);
  return server;
}

// A message that gets no reply comes back as an empty string, so a row that wants "" in the table
// means that the server stays silent.
std::string line(const std::string& message, Calls& calls) {
  Result<json::Value> parsed = json::parse(message);
  EXPECT_TRUE(parsed) << message;
  return image_server().reply_line(*parsed, calls).value_or("");
}

// Covers the defaults as well as the plain calls. Without params, initialize answers with protocol
// version 2024-11-05, but a version sent by the client is echoed. A tools/call without params
// reaches the fallback handler with an empty name, a ping without an id is answered with id null,
// and a notification or a batch array gets nothing.
TEST(McpSkeleton, AnswersEveryMethodOfAServerFromItsTable) {
  Calls calls;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"id":1,"method":"initialize"})",
       R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05",)"
       R"("serverInfo":{"name":"quelt-image","version":"9.9"}}})"},
      {R"({"id":1,"method":"initialize","params":{"protocolVersion":"2030-01-01"}})",
       R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2030-01-01",)"
       R"("serverInfo":{"name":"quelt-image","version":"9.9"}}})"},
      {R"({"id":2,"method":"tools/list"})",
       R"({"id":2,"jsonrpc":"2.0","result":{"tools":[)"
       R"({"description":"Draws.","inputSchema":{"properties":{"n":{"type":"integer"},)"
       R"("prompt":{"description":"what","type":"string"}},"required":["prompt"],"type":"object"},"name":"draw"},)"
       R"({"description":"Fails.","inputSchema":{"properties":{"tags":{"items":{"type":"string"},"type":"array"}},)"
       R"("type":"object"},"name":"broken"},)"
       R"({"description":"Refuses.","inputSchema":{"properties":{},"type":"object"},"name":"strict"}]}})"},
      {R"({"id":3,"method":"tools/call","params":{"name":"draw","arguments":{"prompt":"a cat"}}})",
       R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"echo draw","type":"text"}],"isError":false}})"},
      {R"({"id":4,"method":"tools/call","params":{"name":"broken"}})",
       R"({"id":4,"jsonrpc":"2.0","result":{"content":[{"text":"no image","type":"text"}],"isError":true}})"},
      {R"({"id":5,"method":"tools/call","params":{"name":"strict"}})",
       R"({"error":{"code":-32602,"message":"bad size"},"id":5,"jsonrpc":"2.0"})"},
      {R"({"id":6,"method":"tools/call","params":{"name":"paint"}})",
       R"({"id":6,"jsonrpc":"2.0","result":{"content":[{"text":"unknown: paint","type":"text"}],"isError":true}})"},
      {R"({"id":7,"method":"tools/call"})",
       R"({"id":7,"jsonrpc":"2.0","result":{"content":[{"text":"unknown: ","type":"text"}],"isError":true}})"},
      {R"({"method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":8,"method":"resources/list"})", R"({"error":{"code":-32601,"message":"Method not found"},"id":8,"jsonrpc":"2.0"})"},
      {R"({"method":"notifications/initialized"})", ""},
      {R"([{"id":9,"method":"ping"}])", ""},
  };
  // The rows share one Calls, and just one of them calls draw. Another draw row would add an entry
  // to seen and break the comparison that follows.
  for (const auto& [message, want] : cases) EXPECT_EQ(line(message, calls), want) << message;
  // The handler got the call's own arguments, and {} for a call without any.
  EXPECT_EQ(calls.seen, (std::vector<std::string>{R"(draw:{"prompt":"a cat"})"}));
  line(R"({"id":10,"method":"tools/call","params":{"name":"draw"}})", calls);
  EXPECT_EQ(calls.seen.back(), "draw:{}");
}

// Returns a list of content items in place of a single text. The image item is built as type,
// mimeType, data, yet the expected reply has data, mimeType, type: insertion order does not
// survive into the written line.
ToolAnswer gallery(const ToolCall&, Calls&) {
  json::ordered_json items = json::ordered_json::array({text_item("two")});
  items.push_back(json::ordered_json{{"type", "image"}, {"mimeType", "image/png"}, {"data", "AA=="}});
  return ToolAnswer::items(std::move(items));
}

const Server<Calls>& gallery_server() {
  static const Server<Calls> server(ServerInfo{"g", "1", "说明"},
                                    {{"gallery", "Shows.", object_schema({{"inline", ParamType::Boolean, "是否"}}, {}), gallery}},
                                    unknown);
  return server;
}

// What `serve` writes for these lines, with or without an answer to an overlong one.
std::string served(const std::string& input, bool answer_too_long) {
  // Temporary files stand in for the two ends of the connection; serve returns when it reaches the
  // end of the input.
  std::FILE* in = std::tmpfile();
  std::FILE* out = std::tmpfile();
  std::fwrite(input.data(), 1, input.size(), in);
  // Moves back to the first byte, and is also what C requires between writing a stream and reading
  // it.
  std::rewind(in);
  Calls calls;
  ServeOptions options;
  options.max_line = 64;
  options.answer_too_long = answer_too_long;
  gallery_server().serve(in, out, calls, options);
  // After serve has written, the position in out is the number of bytes written. It has to be
  // taken before the rewind.
  std::string written(static_cast<size_t>(std::ftell(out)), '\0');
  std::rewind(out);
  written.resize(std::fread(written.data(), 1, written.size(), out));
  std::fclose(in);
  std::fclose(out);
  return written;
}

// The overlong line comes first, so the answers after it show that the server skips all of that
// line and picks up again at the next newline.
TEST(McpSkeleton, ContentItemsBooleanParamsAndOverlongLinesAsTheServerChooses) {
  const std::string call = R"({"id":1,"method":"tools/call","params":{"name":"gallery"}})";
  const std::string list = R"({"id":2,"method":"tools/list"})";
  const std::string input = std::string(100, 'x') + "\n" + call + "\n" + list + "\n";
  const std::string answers =
      R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"two","type":"text"},)"
      R"({"data":"AA==","mimeType":"image/png","type":"image"}],"isError":false}})" "\n"
      R"({"id":2,"jsonrpc":"2.0","result":{"tools":[{"description":"Shows.","inputSchema":{"properties":)"
      R"({"inline":{"description":"是否","type":"boolean"}},"type":"object"},"name":"gallery"}]}})" "\n";
  EXPECT_EQ(served(input, false), answers);
  // The extra error has id null, as it belongs to no request that was read. Its keys start with
  // jsonrpc, unlike the sorted replies, and the comparison is on exact text.
  EXPECT_EQ(served(input, true),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: line longer than 64 bytes"}})"
            "\n" + answers);
}

}  // namespace
}  // namespace quelt_lib::core::mcp
