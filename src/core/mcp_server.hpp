// The skeleton of our stdio MCP servers over JSON-RPC lines (core/json_rpc): initialize,
// tools/list, tools/call, ping and shutdown answered from one tool table, every reply object with
// its keys in ascending byte order. A server brings its name, its instructions and its tools.
#pragma once

#include <cstdio>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/json_rpc.hpp"

namespace quelt_lib::core::mcp {

// Answered to a client that names no protocol version of its own; one that does gets its own.
inline constexpr const char* kProtocolVersion = "2024-11-05";

// What a client learns of the server from its initialize answer.
struct ServerInfo {
  std::string name;
  std::string version;
  std::string instructions;  // "" for none
};

struct ToolCall {
  const std::string& name;       // "" when the call names none
  const json::Value& arguments;  // {} when the call has none; any JSON value otherwise
};

// A tool's answer: text for the agent, the text of a failed call (isError), the request
// refused as a JSON-RPC error, or content items of its own (text and images) with isError false.
struct ToolAnswer {
  enum class Kind { Text, Failed, Refused, Content };
  Kind kind = Kind::Text;
  std::string text;
  int code = 0;  // Refused only
  json::ordered_json content;  // Content only: the array of items
  static ToolAnswer ok(std::string text) { return {Kind::Text, std::move(text), 0, {}}; }
  static ToolAnswer failed(std::string text) { return {Kind::Failed, std::move(text), 0, {}}; }
  static ToolAnswer refused(int code, std::string message) { return {Kind::Refused, std::move(message), code, {}}; }
  static ToolAnswer items(json::ordered_json content) { return {Kind::Content, {}, 0, std::move(content)}; }
};

// A tool's input schema: {"properties":{…},"required":[…],"type":"object"}, "required" only when
// something is.
enum class ParamType { String, Integer, Boolean, Strings, StringLists };
struct Param {
  const char* name;
  ParamType type;
  const char* description;  // nullptr for none
};
json::ordered_json object_schema(std::initializer_list<Param> params, std::initializer_list<const char*> required);

// {"id":<id or null>,"jsonrpc":"2.0","result":<result>}
json::ordered_json result_reply(const json::Value* id, json::ordered_json result);
// {"error":{"code":<code>,"message":<message>},"id":<id or null>,"jsonrpc":"2.0"}
json::ordered_json error_reply(const json::Value* id, int code, std::string_view message);
// {"content":[{"text":<text>,"type":"text"}],"isError":<is_error>} as a result reply.
json::ordered_json tool_reply(const json::Value* id, std::string_view text, bool is_error);
// {"text":<text>,"type":"text"}: one content item.
json::ordered_json text_item(std::string_view text);

// The reply to a tools/call message: `call` with the name and arguments of its params.
json::ordered_json tool_call_reply(const json::Value* id, const json::Value& message,
                                   const std::function<ToolAnswer(const ToolCall&)>& call);

// How a server reads its standard input. The index answers an overlong line with an error; a
// server that answers nothing but requests skips it like any broken line.
struct ServeOptions {
  size_t max_line = json_rpc::kDefaultMaxLine;
  bool answer_too_long = true;
};

// The reply to one message. Known methods are answered with or without an id (a missing one
// answers null); an unknown one, or a message that is no object, is answered only when it has an
// id, with kMethodNotFound. `tools` is the tools/list array; `call` answers tools/call.
std::optional<json::ordered_json> dispatch(const ServerInfo& info, const json::ordered_json& tools,
                                           const json::Value& message,
                                           const std::function<ToolAnswer(const ToolCall&)>& call);

// A server over its tool table. `Context` is what a message is answered against (the index: its
// connection and project), handed to the handler of the tool called.
template <class Context>
class Server {
 public:
  using Handler = ToolAnswer (*)(const ToolCall& call, Context& context);
  struct Tool {
    const char* name;
    const char* description;
    json::ordered_json inputSchema;
    Handler handler;
  };

  // `unknown` answers a call of a name no row has. The tools/list answer is made here, once.
  Server(ServerInfo info, std::vector<Tool> tools, Handler unknown)
      : info_(std::move(info)), tools_(std::move(tools)), unknown_(unknown), list_(json::ordered_json::array()) {
    for (const Tool& tool : tools_) {
      list_.push_back(json::sorted_keys(json::ordered_json{
          {"name", tool.name}, {"description", tool.description}, {"inputSchema", tool.inputSchema}}));
    }
  }

  std::optional<json::ordered_json> reply(const json::Value& message, Context& context) const {
    return dispatch(info_, list_, message, [&](const ToolCall& call) { return answer(call, context); });
  }

  // The tools/call reply alone, for a caller that has told the method already.
  json::ordered_json call_reply(const json::Value* id, const json::Value& message, Context& context) const {
    return tool_call_reply(id, message, [&](const ToolCall& call) { return answer(call, context); });
  }

  const json::ordered_json& tool_list() const { return list_; }

  // Lines of `in` answered on `out`, one at a time in input order, until the input ends.
  json_rpc::ServeEnd serve(std::FILE* in, std::FILE* out, Context& context, const ServeOptions& options) const {
    return json_rpc::serve_lines(
        in, out, [&](const json::Value& message) { return reply_line(message, context); }, options.max_line,
        options.answer_too_long);
  }

  // The reply as its compact line, for either transport.
  std::optional<std::string> reply_line(const json::Value& message, Context& context) const {
    std::optional<json::ordered_json> answer = reply(message, context);
    if (!answer) return std::nullopt;
    return json::to_compact(*answer);
  }

 private:
  ToolAnswer answer(const ToolCall& call, Context& context) const {
    for (const Tool& tool : tools_) {
      if (call.name == tool.name) return tool.handler(call, context);
    }
    return unknown_(call, context);
  }

  ServerInfo info_;
  std::vector<Tool> tools_;
  Handler unknown_;
  json::ordered_json list_;
};

}  // namespace quelt_lib::core::mcp
