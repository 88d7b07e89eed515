#include "index/index_tools.hpp"

#include <chrono>
#include <initializer_list>

#include "core/args.hpp"
#include "core/http_client.hpp"
#include "core/replaceable.hpp"
#include "index/index_connection.hpp"
#include "index/index_queries.hpp"
#include "index/index_rpc.hpp"

namespace quelt_lib::index {

namespace {

using namespace std::chrono_literals;
namespace json = core::json;
using json::ordered_json;

constexpr auto kBridgeLimit = 10s;
constexpr int64_t kInvalidParams = -32602;

struct Prop {
  const char* name;
  const char* type;  // "string", "integer", "array" (of strings), "commands" (of arrays of strings)
  const char* description;  // nullptr: none
};

struct Tool {
  const char* name;
  const char* description;
  std::initializer_list<Prop> props;
  std::initializer_list<const char*> required;
};

const Tool kTools[] = {
    {"search_symbols", "模糊搜索代码符号定义（函数/类/方法/结构体/接口等）。比 grep 更精确，适合按名查找定义所在。",
     {{"query", "string", "符号名或片段"},
      {"kind", "string", "可选，按类型过滤，如 function/class/method/struct"},
      {"limit", "integer", "返回上限，默认 30"}},
     {"query"}},
    {"goto_definition", "按精确名称定位符号定义位置（可能多处）。",
     {{"name", "string", "精确符号名"}, {"kind", "string", "可选类型过滤"}}, {"name"}},
    {"file_outline", "列出指定文件内的所有符号定义（大纲）。path 可为项目相对路径或文件名后缀。",
     {{"path", "string", "文件相对路径，如 src/index/mod"}}, {"path"}},
    {"find_references",
     "查找某符号名的引用/调用出现处（基于语法标记，非完整语义解析）。每条带 confidence：high=引用所在文件确实导入了定义文件，low=仅名字匹配；高置信优先。",
     {{"name", "string", "符号名"}, {"limit", "integer", "返回上限，默认 50"}}, {"name"}},
    {"module_graph", "查看文件的导入/依赖关系。给 path 看单文件，省略则列出所有有导入的文件。",
     {{"path", "string", "可选，文件相对路径"}}, {}},
    {"search_text",
     "全文检索源码行：能搜到字符串字面量、注释、TODO、配置 key 等符号搜索覆盖不到的内容（trigram，关键词≥3字符）。",
     {{"query", "string", "检索关键词（≥3 字符）"}, {"limit", "integer", "返回上限，默认 50"}}, {"query"}},
    {"index_status", "索引状态：已索引文件数、符号定义数、上次扫描时间(ms)、解析失败文件清单（判断索引覆盖与盲区）。", {}, {}},
    {"call_hierarchy",
     "调用层级：callers=谁调用了该符号（带置信度），callees=该函数体内调用到的符号。基于语法标记，非完整语义解析。",
     {{"name", "string", "函数/方法名"}}, {"name"}},
    {"type_hierarchy",
     "类型层级：supertypes=该类型继承/实现的父类型，subtypes=继承/实现该类型的子类型（含 Rust trait impl）。",
     {{"name", "string", "类/接口/trait 名"}}, {"name"}},
    {"who_imports", "反向依赖：列出导入了指定文件的所有文件（改某文件波及谁）。需要导入已解析。",
     {{"path", "string", "目标文件相对路径或后缀，如 src/stores/auth"}}, {"path"}},
    {"get_symbol_source", "定位符号定义并直接返回其源码片段（含文件名与起止行），省去再单独读文件。",
     {{"name", "string", "精确符号名"},
      {"kind", "string", "可选类型过滤"},
      {"path", "string", "可选，限定文件（相对路径或后缀）"}},
     {"name"}},
    {"engineering_history", "检索当前项目已确认经验与单项目 CLI 会话中的用户、助手片段。",
     {{"query", "string", nullptr}}, {"query"}},
    {"engineering_candidate_lessons", "按当前项目会话检索命中的主题提议经验。候选不含原始日志，入库须在桌面确认。",
     {{"query", "string", nullptr}}, {"query"}},
    {"engineering_check_markdown",
     "核对指定项目 Markdown 内的本地 Markdown 链接、标题或行号，以及反引号标注的项目相对源码路径::符号。区分过期和无法确认。",
     {{"path", "string", nullptr}}, {"path"}},
    {"delivery_propose",
     "把已确认的需求提交为自动任务提议。只会生成待确认的提议，真正启动必须由用户在 QUELT 自动任务面板确认。需要先在 QUELT 中为本项目开启会话内自动任务。",
     {{"goal", "string", "预期行为与背景，写清楚要做什么"},
      {"scope", "array", "允许修改的项目相对路径，目录以 / 结尾"},
      {"commands", "commands", "本地验收命令，每条是参数数组，不要用 shell 或内联脚本"},
      {"acceptance", "array", "可逐条核对的验收条目"}},
     {"goal", "scope", "commands"}},
    {"delivery_status", "查看本项目最近的自动任务与待确认提议数量。", {}, {}},
    {"delivery_cancel", "取消本项目一个正在运行的自动任务。", {{"taskId", "string", nullptr}}, {"taskId"}},
};

ordered_json property_schema(const Prop& p) {
  ordered_json schema = ordered_json::object();
  const std::string type = p.type;
  const ordered_json strings = ordered_json{{"type", "string"}};
  if (type == "array") {
    schema["type"] = "array";
    schema["items"] = strings;
  } else if (type == "commands") {
    schema["type"] = "array";
    schema["items"] = ordered_json{{"type", "array"}, {"items", strings}};
  } else {
    schema["type"] = type;
  }
  if (p.description) schema["description"] = p.description;
  return schema;
}

const std::string* string_arg(const json::Value& arguments, std::string_view key) {
  return json::string_member(arguments, key);
}
std::string text_arg(const json::Value& arguments, std::string_view key) {
  const std::string* s = string_arg(arguments, key);
  return s ? *s : std::string();
}
std::optional<std::string> optional_text_arg(const json::Value& arguments, std::string_view key) {
  const std::string* s = string_arg(arguments, key);
  return s ? std::optional<std::string>(*s) : std::nullopt;
}
// A non-negative JSON integer, its low 32 bits; anything else gives the default.
uint32_t limit_arg(const json::Value& arguments, uint32_t fallback) {
  const json::Value* v = json::member(arguments, "limit");
  if (!v || !v->is_integer() || v->negative()) return fallback;
  return static_cast<uint32_t>(v->uint_value());
}

ordered_json tool_result(const json::Value* id, std::string_view text, bool is_error) {
  ordered_json item = ordered_json{{"text", std::string(text)}, {"type", "text"}};
  return rpc_result(id, ordered_json{{"content", ordered_json::array({item})}, {"isError", is_error}});
}

ordered_json body_reply(const json::Value* id, const core::Result<ordered_json>& value) {
  if (!value) return tool_error_result(id, value.error());
  std::string text;
  try {
    text = json::to_pretty(json::sorted_keys(*value));
  } catch (...) {
    text = "[]";
  }
  return tool_text_result(id, text);
}

core::Result<ordered_json> run_index_tool(const std::string& name, const json::Value& args, IndexConnection& index,
                                          const std::string& projectRoot) {
  core::sqlite::Db& db = index.db();
  if (name == "search_symbols") {
    core::Result<std::vector<SymbolHit>> hits =
        index.search_symbols(text_arg(args, "query"), optional_text_arg(args, "kind"), limit_arg(args, 30));
    QUELT_RETURN_IF_ERROR(hits);
    return symbol_hits_json(*hits);
  }
  if (name == "goto_definition") {
    core::Result<std::vector<SymbolHit>> hits =
        goto_definition_query(db, text_arg(args, "name"), optional_text_arg(args, "kind"));
    QUELT_RETURN_IF_ERROR(hits);
    return symbol_hits_json(*hits);
  }
  if (name == "file_outline") {
    core::Result<std::vector<SymbolHit>> hits = file_outline_query(db, text_arg(args, "path"));
    QUELT_RETURN_IF_ERROR(hits);
    return symbol_hits_json(*hits);
  }
  if (name == "find_references") {
    core::Result<std::vector<ReferenceHit>> hits =
        find_references_query(db, text_arg(args, "name"), limit_arg(args, 50));
    QUELT_RETURN_IF_ERROR(hits);
    return reference_hits_json(*hits);
  }
  if (name == "module_graph") return module_graph_json(db, optional_text_arg(args, "path"));
  if (name == "search_text") return search_text_json(db, text_arg(args, "query"), limit_arg(args, 50));
  if (name == "index_status") return index_coverage_json(db);
  if (name == "call_hierarchy") {
    core::Result<CallHierarchy> calls = call_hierarchy_query(db, text_arg(args, "name"));
    QUELT_RETURN_IF_ERROR(calls);
    return call_hierarchy_json(*calls);
  }
  if (name == "type_hierarchy") return type_hierarchy_json(db, text_arg(args, "name"));
  if (name == "who_imports") return who_imports_json(db, text_arg(args, "path"));
  if (name == "get_symbol_source") {
    return symbol_source_query(db, projectRoot, text_arg(args, "name"), optional_text_arg(args, "kind"),
                               optional_text_arg(args, "path"));
  }
  return core::fail(kUnknownTool + name);
}

}  // namespace

ordered_json build_index_tool_list() {
  ordered_json tools = ordered_json::array();
  for (const Tool& tool : kTools) {
    ordered_json properties = ordered_json::object();
    for (const Prop& p : tool.props) properties[p.name] = property_schema(p);
    ordered_json schema = ordered_json::object();
    schema["type"] = "object";
    schema["properties"] = std::move(properties);
    if (tool.required.size() > 0) {
      ordered_json required = ordered_json::array();
      for (const char* r : tool.required) required.push_back(r);
      schema["required"] = std::move(required);
    }
    tools.push_back(json::sorted_keys(
        ordered_json{{"name", tool.name}, {"description", tool.description}, {"inputSchema", std::move(schema)}}));
  }
  return tools;
}

ordered_json tool_text_result(const json::Value* id, std::string_view text) { return tool_result(id, text, false); }
ordered_json tool_error_result(const json::Value* id, std::string_view text) { return tool_result(id, text, true); }

bool is_delivery_tool(std::string_view name) {
  return name == "delivery_propose" || name == "delivery_status" || name == "delivery_cancel";
}

namespace {

// Never destroyed: pool threads may still answer while the process exits.
core::Replaceable<EngineeringToolHandler>& engineering_tool_handler() {
  static auto* handler = new core::Replaceable<EngineeringToolHandler>;
  return *handler;
}

}  // namespace

EngineeringAnswer handle_engineering_tool(std::string_view name, const json::Value& arguments,
                                          const std::string& projectRoot) {
  std::shared_ptr<const EngineeringToolHandler> handler = engineering_tool_handler().get();
  if (!handler || !*handler) return NotMine{};
  return (*handler)(name, arguments, projectRoot);
}

void set_engineering_tool_handler(EngineeringToolHandler handler) { engineering_tool_handler().set(std::move(handler)); }

ordered_json route_index_tool_call(const json::Value* id, const json::Value& message, IndexConnection* index,
                                   const std::string& projectRoot) {
  const json::Value* params = json::object_member(message, "params");
  const std::string* name_member = params ? json::string_member(*params, "name") : nullptr;
  const std::string name = name_member ? *name_member : std::string();
  const json::Value* given = params ? params->find("arguments") : nullptr;
  const json::Value arguments = given ? *given : json::Value::object({});

  EngineeringAnswer engineering = handle_engineering_tool(name, arguments, projectRoot);
  if (const ordered_json* value = std::get_if<ordered_json>(&engineering)) {
    return tool_text_result(id, json::to_compact(json::sorted_keys(*value)));
  }
  if (const std::string* refusal = std::get_if<std::string>(&engineering)) {
    return rpc_error(id, kInvalidParams, *refusal);
  }

  if (is_delivery_tool(name)) {
    const char* action = name == "delivery_propose" ? "propose" : name == "delivery_status" ? "status" : "cancel";
    core::Result<std::string> answer = call_delivery_bridge(action, arguments);
    return answer ? tool_text_result(id, *answer) : tool_error_result(id, answer.error());
  }

  if (!index) return tool_text_result(id, kNoIndexNotice);
  return body_reply(id, run_index_tool(name, arguments, *index, projectRoot));
}

core::Result<std::string> call_delivery_bridge(std::string_view action, const json::Value& arguments) {
  std::optional<std::string> port_text = core::args::env_text("QUELT_HOOK_PORT");
  std::optional<uint64_t> port = port_text ? core::args::parse_unsigned(*port_text, 65535) : std::nullopt;
  if (!port) return core::fail(kNotInTerminal);
  const std::string tab = core::args::env_text("QUELT_TAB_ID").value_or("");
  const std::string token = core::args::env_text("QUELT_ENGINEERING_HOOK_TOKEN").value_or("");
  if (tab.empty() || token.empty()) return core::fail(kNoTerminalIdentity);
  const std::string gen = core::args::env_text("QUELT_PTY_GEN").value_or("");

  ordered_json body = arguments.is_object() ? json::to_nlohmann(arguments) : ordered_json::object();
  body["action"] = std::string(action);

  core::http::Request request;
  request.method = "POST";
  // Encoded as the hook relay does, so an odd id cannot end the request line or add a parameter.
  request.target = "/quelt-delivery?tab=" + core::http::encode_query_value(tab) +
                   "&gen=" + core::http::encode_query_value(gen);
  request.headers = {{"Content-Type", "application/json"}, {"X-QUELT-Hook-Token", token}};
  request.body = json::to_compact(json::sorted_keys(body));
  core::Result<core::http::Response> response =
      core::http::loopback_request(static_cast<uint16_t>(*port), request, kBridgeLimit);
  if (!response) return core::fail(kBridgeUnreachable + response.error());

  core::Result<json::Value> parsed = json::parse(response->body);
  if (response->status < 400) {
    if (!parsed) return core::fail(kBridgeUnparsable + parsed.error());
    return json::to_compact(json::sorted_keys(json::to_nlohmann(*parsed)));
  }
  if (parsed) {
    if (const std::string* error = json::string_member(*parsed, "error")) return core::fail(*error);
  }
  return core::fail(kBridgeRefused);
}

}  // namespace quelt_lib::index
