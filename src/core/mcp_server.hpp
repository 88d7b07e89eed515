// The skeleton of our stdio MCP servers over JSON-RPC lines (core/json_rpc): initialize,
// tools/list, tools/call, ping and shutdown answered from one tool table, every reply object with
// its keys in ascending byte order. A server brings its name, its instructions and its tools.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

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

// A tool's answer: text for the agent, the text of a failed call (isError), or the request
// refused as a JSON-RPC error.
struct ToolAnswer {
  enum class Kind { Text, Failed, Refused };
  Kind kind = Kind::Text;
  std::string text;
  int code = 0;  // Refused only
  static ToolAnswer ok(std::string text) { return {Kind::Text, std::move(text), 0}; }
  static ToolAnswer failed(std::string text) { return {Kind::Failed, std::move(text), 0}; }
  static ToolAnswer refused(int code, std::string message) { return {Kind::Refused, std::move(message), code}; }
};

// A tool's input schema: {"properties":{…},"required":[…],"type":"object"}, "required" only when
// something is.
enum class ParamType { String, Integer, Strings, StringLists };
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
    return dispatch(info_, list_, message, [&](const ToolCall& call) {
      for (const Tool& tool : tools_) {
        if (call.name == tool.name) return tool.handler(call, context);
      }
      return unknown_(call, context);
    });
  }

  // The reply as its compact line, for either transport.
  std::optional<std::string> reply_line(const json::Value& message, Context& context) const {
    std::optional<json::ordered_json> answer = reply(message, context);
    if (!answer) return std::nullopt;
    return json::to_compact(*answer);
  }

 private:
  ServerInfo info_;
  std::vector<Tool> tools_;
  Handler unknown_;
  json::ordered_json list_;
};

}  // namespace quelt_lib::core::mcp
