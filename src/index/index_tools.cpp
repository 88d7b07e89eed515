/*
 * Defines the tools the index server offers and turns each call into an answer. A table row ties a
 * name and argument schema to a handler of one of three kinds: index queries wrapped by indexed,
 * engineering tools passed to an installable handler, and delivery tools sent over loopback HTTP
 * to the running application. Index queries need an open connection and share one path to JSON
 * text through body_answer. The other two kinds work without an index. The only state kept here is
 * the replaceable engineering handler.
 */
#include "index/index_tools.hpp"

#include <chrono>
#include <initializer_list>

#include "core/args.hpp"
#include "core/http_client.hpp"
#include "core/json_rpc.hpp"
#include "core/replaceable.hpp"
#include "index/index_connection.hpp"
#include "index/index_queries.hpp"

namespace quelt_lib::index {

namespace {

using namespace std::chrono_literals;
namespace json = core::json;
using json::ordered_json;

// Upper limit for one delivery request, so a silent application cannot hold the tool call forever.
constexpr auto kBridgeLimit = 10s;

using core::mcp::Param;
using core::mcp::ParamType;
using core::mcp::ToolAnswer;
using core::mcp::ToolCall;
constexpr ParamType kString = ParamType::String;
constexpr ParamType kInteger = ParamType::Integer;

// Null when there is no string to give; otherwise the pointer leads into `arguments` and is valid
// only as long as they are.
const std::string* string_arg(const json::Value& arguments, std::string_view key) {
  return json::string_member(arguments, key);
}
// A missing argument becomes empty text, not an error, so a query cannot tell the two apart. Use
// optional_text_arg where absence has its own meaning.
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
  // The sign is tested before the unsigned read, so -1 gives the fallback instead of a huge limit.
  if (!v || !v->is_integer() || v->negative()) return fallback;
  // Keeps the value modulo 2^32: 4294967297 becomes 1.
  return static_cast<uint32_t>(v->uint_value());
}

// Shared by the index queries: an error becomes a failed answer with its text, a value becomes
// indented JSON with sorted keys, so equal results give equal bytes.
ToolAnswer body_answer(const core::Result<ordered_json>& value) {
  if (!value) return ToolAnswer::failed(value.error());
  std::string text;
  try {
    text = json::to_pretty(json::sorted_keys(*value));
  } catch (...) {
    // If sorting or printing throws, the call still succeeds, with an empty JSON array as its
    // text.
    text = "[]";
  }
  return ToolAnswer::ok(std::move(text));
}

using IndexQuery = core::Result<ordered_json> (*)(const json::Value& args, IndexConnection& index,
                                                  const std::string& projectRoot);

// An index tool answers the notice while the project has no readable index.
template <IndexQuery query>
ToolAnswer indexed(const ToolCall& call, IndexContext& context) {
  // The notice is a normal answer, not a failure, so the client gets it as the tool's text. Past
  // this line a query can take the connection by reference without a null check. The query is a
  // template argument, which makes each instantiation a plain function that fits a table row.
  if (!context.index) return ToolAnswer::ok(kNoIndexNotice);
  return body_answer(query(call.arguments, *context.index, context.projectRoot));
}

core::Result<ordered_json> search_symbols(const json::Value& args, IndexConnection& index, const std::string&) {
  // The fallback of 30 is also stated in the tool's description in index_tools(); change both
  // together. The same goes for the 50 in find_references and search_text.
  core::Result<std::vector<SymbolHit>> hits =
      index.search_symbols(text_arg(args, "query"), optional_text_arg(args, "kind"), limit_arg(args, 30));
  // Leaves the function with the query's error, so `*hits` is read only on success.
  QUELT_RETURN_IF_ERROR(hits);
  return symbol_hits_json(*hits);
}
core::Result<ordered_json> goto_definition(const json::Value& args, IndexConnection& index, const std::string&) {
  core::Result<std::vector<SymbolHit>> hits =
      goto_definition_query(index.db(), text_arg(args, "name"), optional_text_arg(args, "kind"));
  QUELT_RETURN_IF_ERROR(hits);
  return symbol_hits_json(*hits);
}
// Hits have the same JSON form as those of search_symbols and goto_definition, because all three
// go through symbol_hits_json.
core::Result<ordered_json> file_outline(const json::Value& args, IndexConnection& index, const std::string&) {
  core::Result<std::vector<SymbolHit>> hits = file_outline_query(index.db(), text_arg(args, "path"));
  QUELT_RETURN_IF_ERROR(hits);
  return symbol_hits_json(*hits);
}
core::Result<ordered_json> find_references(const json::Value& args, IndexConnection& index, const std::string&) {
  core::Result<std::vector<ReferenceHit>> hits =
      find_references_query(index.db(), text_arg(args, "name"), limit_arg(args, 50));
  QUELT_RETURN_IF_ERROR(hits);
  return reference_hits_json(*hits);
}
// The path stays optional because leaving it out is a request of its own: the tool then lists the
// files that have imports.
core::Result<ordered_json> module_graph(const json::Value& args, IndexConnection& index, const std::string&) {
  return module_graph_json(index.db(), optional_text_arg(args, "path"));
}
core::Result<ordered_json> search_text(const json::Value& args, IndexConnection& index, const std::string&) {
  return search_text_json(index.db(), text_arg(args, "query"), limit_arg(args, 50));
}
// Reads coverage from the database itself, unlike index_status_json, which reports the indexer's
// in-memory table.
core::Result<ordered_json> index_status(const json::Value&, IndexConnection& index, const std::string&) {
  return index_coverage_json(index.db());
}
core::Result<ordered_json> call_hierarchy(const json::Value& args, IndexConnection& index, const std::string&) {
  core::Result<CallHierarchy> calls = call_hierarchy_query(index.db(), text_arg(args, "name"));
  QUELT_RETURN_IF_ERROR(calls);
  return call_hierarchy_json(*calls);
}
core::Result<ordered_json> type_hierarchy(const json::Value& args, IndexConnection& index, const std::string&) {
  return type_hierarchy_json(index.db(), text_arg(args, "name"));
}
core::Result<ordered_json> who_imports(const json::Value& args, IndexConnection& index, const std::string&) {
  return who_imports_json(index.db(), text_arg(args, "path"));
}
// The one query here that uses the project root; the others leave that parameter unnamed and work
// from the database and their arguments.
core::Result<ordered_json> get_symbol_source(const json::Value& args, IndexConnection& index,
                                             const std::string& projectRoot) {
  return symbol_source_query(index.db(), projectRoot, text_arg(args, "name"), optional_text_arg(args, "kind"),
                             optional_text_arg(args, "path"));
}

// Sorts the handler's three outcomes: a value is a success, a string is a refusal with the
// JSON-RPC invalid-params code, and NotMine falls through to the unknown-tool answer. The index is
// not checked first, so these tools work before any scan.
ToolAnswer engineering_tool(const ToolCall& call, IndexContext& context) {
  EngineeringAnswer engineering = handle_engineering_tool(call.name, call.arguments, context.projectRoot);
  if (const ordered_json* value = std::get_if<ordered_json>(&engineering)) {
    // Compact text here, where index queries answer with indented text.
    return ToolAnswer::ok(json::to_compact(json::sorted_keys(*value)));
  }
  if (const std::string* refusal = std::get_if<std::string>(&engineering)) {
    return ToolAnswer::refused(core::json_rpc::kInvalidParams, *refusal);
  }
  return unknown_index_tool(call, context);
}

ToolAnswer delivery_tool(const ToolCall& call, IndexContext&) {
  // Any name but the first two means "cancel", so the table may route only the three delivery
  // names here.
  const char* action = call.name == "delivery_propose" ? "propose" : call.name == "delivery_status" ? "status" : "cancel";
  core::Result<std::string> answer = call_delivery_bridge(action, call.arguments);
  return answer ? ToolAnswer::ok(*answer) : ToolAnswer::failed(answer.error());
}

}  // namespace

// Each row holds the name, the description shown to clients, the schema with its required
// arguments, and the handler. A further delivery tool also needs a branch in delivery_tool and its
// name in is_delivery_tool.
std::vector<IndexServer::Tool> index_tools() {
  return {
      {"search_symbols", "模糊搜索代码符号定义（函数/类/方法/结构体/接口等）。比 grep 更精确，适合按名查找定义所在。",
       core::mcp::object_schema({{"query", kString, "符号名或片段"},
                                 {"kind", kString, "可选，按类型过滤，如 function/class/method/struct"},
                                 {"limit", kInteger, "返回上限，默认 30"}},
                                {"query"}),
       indexed<search_symbols>},
      {"goto_definition", "按精确名称定位符号定义位置（可能多处）。",
       core::mcp::object_schema({{"name", kString, "精确符号名"}, {"kind", kString, "可选类型过滤"}}, {"name"}),
       indexed<goto_definition>},
      {"file_outline", "列出指定文件内的所有符号定义（大纲）。path 可为项目相对路径或文件名后缀。",
       core::mcp::object_schema({{"path", kString, "文件相对路径，如 src/index/mod"}}, {"path"}), indexed<file_outline>},
      {"find_references",
       "查找某符号名的引用/调用出现处（基于语法标记，非完整语义解析）。每条带 confidence：high=引用所在文件确实导入了定义文件，low=仅名字匹配；高置信优先。",
       core::mcp::object_schema({{"name", kString, "符号名"}, {"limit", kInteger, "返回上限，默认 50"}}, {"name"}),
       indexed<find_references>},
      {"module_graph", "查看文件的导入/依赖关系。给 path 看单文件，省略则列出所有有导入的文件。",
       core::mcp::object_schema({{"path", kString, "可选，文件相对路径"}}, {}), indexed<module_graph>},
      {"search_text",
       "全文检索源码行：能搜到字符串字面量、注释、TODO、配置 key 等符号搜索覆盖不到的内容（trigram，关键词≥3字符）。",
       core::mcp::object_schema({{"query", kString, "检索关键词（≥3 字符）"}, {"limit", kInteger, "返回上限，默认 50"}},
                                {"query"}),
       indexed<search_text>},
      {"index_status", "索引状态：已索引文件数、符号定义数、上次扫描时间(ms)、解析失败文件清单（判断索引覆盖与盲区）。",
       core::mcp::object_schema({}, {}), indexed<index_status>},
      {"call_hierarchy",
       "调用层级：callers=谁调用了该符号（带置信度），callees=该函数体内调用到的符号。基于语法标记，非完整语义解析。",
       core::mcp::object_schema({{"name", kString, "函数/方法名"}}, {"name"}), indexed<call_hierarchy>},
      {"type_hierarchy",
       "类型层级：supertypes=该类型继承/实现的父类型，subtypes=继承/实现该类型的子类型（含 Rust trait impl）。",
       core::mcp::object_schema({{"name", kString, "类/接口/trait 名"}}, {"name"}), indexed<type_hierarchy>},
      {"who_imports", "反向依赖：列出导入了指定文件的所有文件（改某文件波及谁）。需要导入已解析。",
       core::mcp::object_schema({{"path", kString, "目标文件相对路径或后缀，如 src/stores/auth"}}, {"path"}),
       indexed<who_imports>},
      {"get_symbol_source", "定位符号定义并直接返回其源码片段（含文件名与起止行），省去再单独读文件。",
       core::mcp::object_schema({{"name", kString, "精确符号名"},
                                 {"kind", kString, "可选类型过滤"},
                                 {"path", kString, "可选，限定文件（相对路径或后缀）"}},
                                {"name"}),
       indexed<get_symbol_source>},
      {"engineering_history", "检索当前项目已确认经验与单项目 CLI 会话中的用户、助手片段。",
       core::mcp::object_schema({{"query", kString, nullptr}}, {"query"}), engineering_tool},
      {"engineering_candidate_lessons", "按当前项目会话检索命中的主题提议经验。候选不含原始日志，入库须在桌面确认。",
       core::mcp::object_schema({{"query", kString, nullptr}}, {"query"}), engineering_tool},
      {"engineering_check_markdown",
       "核对指定项目 Markdown 内的本地 Markdown 链接、标题或行号，以及反引号标注的项目相对源码路径::符号。区分过期和无法确认。",
       core::mcp::object_schema({{"path", kString, nullptr}}, {"path"}), engineering_tool},
      {"delivery_propose",
       "把已确认的需求提交为自动任务提议。只会生成待确认的提议，真正启动必须由用户在 QUELT 自动任务面板确认。需要先在 QUELT 中为本项目开启会话内自动任务。",
       core::mcp::object_schema({{"goal", kString, "预期行为与背景，写清楚要做什么"},
                                 {"scope", ParamType::Strings, "允许修改的项目相对路径，目录以 / 结尾"},
                                 {"commands", ParamType::StringLists, "本地验收命令，每条是参数数组，不要用 shell 或内联脚本"},
                                 {"acceptance", ParamType::Strings, "可逐条核对的验收条目"}},
                                {"goal", "scope", "commands"}),
       delivery_tool},
      {"delivery_status", "查看本项目最近的自动任务与待确认提议数量。", core::mcp::object_schema({}, {}), delivery_tool},
      {"delivery_cancel", "取消本项目一个正在运行的自动任务。",
       core::mcp::object_schema({{"taskId", kString, nullptr}}, {"taskId"}), delivery_tool},
  };
}

ToolAnswer unknown_index_tool(const ToolCall& call, IndexContext& context) {
  // Without an index even a misspelt name gets the notice; the unknown-tool failure appears only
  // once an index is open.
  if (!context.index) return ToolAnswer::ok(kNoIndexNotice);
  return ToolAnswer::failed(kUnknownTool + call.name);
}

// Must list the same names as the rows that use delivery_tool.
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
  // The shared pointer keeps this handler alive through the call, even if another thread installs
  // a new one meanwhile.
  std::shared_ptr<const EngineeringToolHandler> handler = engineering_tool_handler().get();
  // Two cases: nothing was installed, or an empty std::function was, and calling that would throw.
  if (!handler || !*handler) return NotMine{};
  return (*handler)(name, arguments, projectRoot);
}

void set_engineering_tool_handler(EngineeringToolHandler handler) { engineering_tool_handler().set(std::move(handler)); }

// Fails before any network use when the environment lacks a port, and then when it lacks the tab
// or token, so the user learns which condition is unmet.
core::Result<std::string> call_delivery_bridge(std::string_view action, const json::Value& arguments) {
  std::optional<std::string> port_text = core::args::env_text("QUELT_HOOK_PORT");
  // The bound matters for the uint16_t cast below, which would turn 70000 into 4464.
  std::optional<uint64_t> port = port_text ? core::args::parse_unsigned(*port_text, 65535) : std::nullopt;
  if (!port) return core::fail(kNotInTerminal);
  const std::string tab = core::args::env_text("QUELT_TAB_ID").value_or("");
  const std::string token = core::args::env_text("QUELT_ENGINEERING_HOOK_TOKEN").value_or("");
  if (tab.empty() || token.empty()) return core::fail(kNoTerminalIdentity);
  // Unlike tab and token this may be missing; it is then sent as an empty parameter.
  const std::string gen = core::args::env_text("QUELT_PTY_GEN").value_or("");

  // Arguments that are not an object are replaced by an empty one, so the action can still be
  // added.
  ordered_json body = arguments.is_object() ? json::to_nlohmann(arguments) : ordered_json::object();
  // Set after the copy, so an "action" among the caller's arguments cannot override the one chosen
  // by the tool.
  body["action"] = std::string(action);

  core::http::Request request;
  request.method = "POST";
  // Encoded as the hook relay does, so an odd id cannot end the request line or add a parameter.
  request.target = "/quelt-delivery?tab=" + core::http::encode_query_value(tab) +
                   "&gen=" + core::http::encode_query_value(gen);
  request.headers = {{"Content-Type", "application/json"}, {"X-QUELT-Hook-Token", token}};
  // With sorted keys, cancelling task "7" sends {"action":"cancel","taskId":"7"}.
  request.body = json::to_compact(json::sorted_keys(body));
  core::Result<core::http::Response> response =
      core::http::loopback_request(static_cast<uint16_t>(*port), request, kBridgeLimit);
  // Covers requests that got no response at all; error statuses are handled below.
  if (!response) return core::fail(kBridgeUnreachable + response.error());

  // Parsed before the status is looked at, because both outcomes need the body: success returns
  // it, a refusal may carry its reason in it.
  core::Result<json::Value> parsed = json::parse(response->body);
  if (response->status < 400) {
    // Below 400 the body must be JSON; anything else is reported as a failure despite the good
    // status.
    if (!parsed) return core::fail(kBridgeUnparsable + parsed.error());
    return json::to_compact(json::sorted_keys(json::to_nlohmann(*parsed)));
  }
  if (parsed) {
    // A 403 with {"error":"busy"} fails with the text "busy".
    if (const std::string* error = json::string_member(*parsed, "error")) return core::fail(*error);
  }
  // Reached when a status of 400 or more comes with a body that is not JSON, such as an HTML page,
  // or has no "error" string.
  return core::fail(kBridgeRefused);
}

}  // namespace quelt_lib::index
