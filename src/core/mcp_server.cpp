/*
 * Answers MCP messages: dispatch picks a reply by method name, and tool_call_reply runs the tool
 * through the caller's callback. Replies are returned as JSON and not written here, so sending
 * them is up to the caller. Schemas and replies pass through sorted_keys, which makes their key
 * order independent of the order in which the code fills them in.
 */
#include "core/mcp_server.hpp"

#include "core/json_rpc.hpp"

namespace quelt_lib::core::mcp {

namespace {

// Maps one parameter to its JSON Schema. StringLists nests the array form, giving
// {"type":"array","items":{"type":"array","items":{"type":"string"}}}.
json::ordered_json property_schema(const Param& p) {
  const json::ordered_json strings = json::ordered_json{{"type", "string"}};
  json::ordered_json schema = json::ordered_json::object();
  switch (p.type) {
    case ParamType::String: schema["type"] = "string"; break;
    case ParamType::Integer: schema["type"] = "integer"; break;
    case ParamType::Boolean: schema["type"] = "boolean"; break;
    case ParamType::Strings:
      schema["type"] = "array";
      schema["items"] = strings;
      break;
    case ParamType::StringLists:
      schema["type"] = "array";
      schema["items"] = json::ordered_json{{"type", "array"}, {"items", strings}};
      break;
  }
  // The key is left out when there is no description, so the schema carries no null.
  if (p.description) schema["description"] = p.description;
  return schema;
}

json::ordered_json initialize_result(const ServerInfo& info, const json::Value& message) {
  json::ordered_json result = json::ordered_json::object();
  result["capabilities"] = json::ordered_json{{"tools", json::ordered_json::object()}};
  if (!info.instructions.empty()) result["instructions"] = info.instructions;
  // The client's protocolVersion is echoed whatever its text; our own is used only when the
  // request names none as a string.
  std::string version = kProtocolVersion;
  if (const json::Value* params = json::object_member(message, "params")) {
    if (const std::string* asked = json::string_member(*params, "protocolVersion")) version = *asked;
  }
  result["protocolVersion"] = version;
  result["serverInfo"] = json::ordered_json{{"name", info.name}, {"version", info.version}};
  return result;
}

}  // namespace

json::ordered_json object_schema(std::initializer_list<Param> params, std::initializer_list<const char*> required) {
  json::ordered_json properties = json::ordered_json::object();
  for (const Param& p : params) properties[p.name] = property_schema(p);
  json::ordered_json schema = json::ordered_json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  // Without required parameters the key is omitted, not written as an empty array.
  if (required.size() > 0) {
    json::ordered_json names = json::ordered_json::array();
    for (const char* r : required) names.push_back(r);
    schema["required"] = std::move(names);
  }
  // Sorting reaches into nested objects, so properties come out by name, while arrays such as
  // `required` keep their order.
  return json::sorted_keys(schema);
}

// A null `id` pointer is written as a JSON null id.
json::ordered_json result_reply(const json::Value* id, json::ordered_json result) {
  json::ordered_json reply = json::ordered_json::object();
  reply["id"] = id ? json::to_nlohmann(*id) : json::ordered_json(nullptr);
  reply["jsonrpc"] = "2.0";
  reply["result"] = std::move(result);
  return json::sorted_keys(reply);
}

json::ordered_json error_reply(const json::Value* id, int code, std::string_view message) {
  return json::sorted_keys(json_rpc::error_reply(id ? *id : json::Value(), code, message));
}

json::ordered_json text_item(std::string_view text) {
  return json::ordered_json{{"text", std::string(text)}, {"type", "text"}};
}

json::ordered_json tool_reply(const json::Value* id, std::string_view text, bool is_error) {
  // array() makes the content a one-item list explicitly, since a brace list with a single element
  // is ambiguous to the JSON library.
  return result_reply(id, json::ordered_json{{"content", json::ordered_json::array({text_item(text)})},
                                             {"isError", is_error}});
}

// Unpacks a tools/call request, runs `call` and shapes its answer. Refused becomes a JSON-RPC
// error with the answer's code, whereas Failed is an ordinary result with isError true, so the
// caller of the tool gets to read the text.
json::ordered_json tool_call_reply(const json::Value* id, const json::Value& message,
                                   const std::function<ToolAnswer(const ToolCall&)>& call) {
  const json::Value* params = json::object_member(message, "params");
  const std::string* name_member = params ? json::string_member(*params, "name") : nullptr;
  // A missing or non-string name reaches `call` as "", which leaves it to the callback to turn
  // down.
  const std::string name = name_member ? *name_member : std::string();
  const json::Value* given = params ? params->find("arguments") : nullptr;
  // Absent arguments become an empty object; a value of another kind is passed on as it is, so
  // `call` has to check it.
  const json::Value arguments = given ? *given : json::Value::object({});
  ToolAnswer answer = call(ToolCall{name, arguments});
  if (answer.kind == ToolAnswer::Kind::Refused) return error_reply(id, answer.code, answer.text);
  if (answer.kind == ToolAnswer::Kind::Content) {
    return result_reply(id, json::ordered_json{{"content", std::move(answer.content)}, {"isError", false}});
  }
  return tool_reply(id, answer.text, answer.kind == ToolAnswer::Kind::Failed);
}

// Returns nullopt when nothing is to be sent back. An exception from `call` is not caught here and
// passes to the caller.
std::optional<json::ordered_json> dispatch(const ServerInfo& info, const json::ordered_json& tools,
                                           const json::Value& message,
                                           const std::function<ToolAnswer(const ToolCall&)>& call) {
  // The pointer refers into `message`, which must live until the reply is built.
  const json::Value* id = message.is_object() ? message.find("id") : nullptr;
  if (const std::string* method = json::string_member(message, "method")) {
    if (*method == "initialize") return result_reply(id, initialize_result(info, message));
    if (*method == "tools/list") return result_reply(id, json::ordered_json{{"tools", tools}});
    if (*method == "tools/call") return tool_call_reply(id, message, call);
    if (*method == "ping") return result_reply(id, json::ordered_json::object());
    // Answered only: the loop ends with standard input, never here.
    if (*method == "shutdown") return result_reply(id, nullptr);
  }
  // An unhandled message without an id is a notification, such as notifications/initialized, and
  // gets silence; with an id, the sender is waiting and gets an error.
  if (!id) return std::nullopt;
  return error_reply(id, json_rpc::kMethodNotFound, json_rpc::kMethodNotFoundMessage);
}

}  // namespace quelt_lib::core::mcp
