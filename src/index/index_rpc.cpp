#include "index/index_rpc.hpp"

#include <cerrno>
#include <system_error>

#include "core/fs.hpp"
#include "core/ids.hpp"
#include "core/json_rpc.hpp"
#include "index/index_tools.hpp"

namespace quelt_lib::index {

namespace {

namespace json = core::json;

constexpr const char* kInstructions =
    "本服务器（quelt-index）提供当前项目源码的预建符号索引，覆盖函数/类/方法/结构体/接口/trait "
    "等定义、引用、调用关系、类型层级、导入依赖与全文检索。在本项目中定位代码、理解结构时，应优先通过 "
    "call_mcp_tool 调用这些工具，而非逐个文件扫描或通读：按名查定义用 search_symbols、goto_definition 或 "
    "get_symbol_source（后者直接返回源码片段，省去再读文件）；追引用与调用关系用 find_references、"
    "call_hierarchy；看继承与实现用 type_hierarchy；查导入与反向依赖用 module_graph、who_imports；"
    "搜字符串字面量、注释、配置项等符号覆盖不到的内容用 search_text。结果基于语法标记而非完整语义解析，带 "
    "confidence 时高置信优先；若结果为空或疑有盲区，可用 index_status 查看索引覆盖，再回退到常规文本搜索。";

json::ordered_json initialize_result(const json::Value& message) {
  json::ordered_json result = json::ordered_json::object();
  result["capabilities"] = json::ordered_json{{"tools", json::ordered_json::object()}};
  result["instructions"] = kInstructions;
  std::string version = kIndexProtocolVersion;
  if (const json::Value* params = json::object_member(message, "params")) {
    if (const std::string* asked = json::string_member(*params, "protocolVersion")) version = *asked;
  }
  result["protocolVersion"] = version;
  result["serverInfo"] = json::ordered_json{{"name", "quelt-index"}, {"version", kIndexServerVersion}};
  return result;
}

}  // namespace

std::filesystem::path index_db_path(std::string_view projectPath) {
  return core::app_data_dir() / "index" / (core::fnv1a64_hex(projectPath) + ".db");
}

core::Result<core::sqlite::Db> open_index_db_readonly(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    return core::fail(core::os_error_text(ec ? ec.value() : ENOENT));
  }
  // Opened for writing without creating, then made query-only: a WAL reader may need to create
  // the -shm file, which a read-only open cannot; the pragma still refuses every write.
  core::sqlite::Db::Options options;
  options.read_only = false;
  options.create = false;
  core::Result<core::sqlite::Db> db = core::sqlite::Db::open(path, options);
  if (!db) return db;
  (void)db->exec("PRAGMA query_only = ON");
  return db;
}

json::ordered_json rpc_result(const json::Value* id, json::ordered_json result) {
  json::ordered_json reply = json::ordered_json::object();
  reply["id"] = id ? json::to_nlohmann(*id) : json::ordered_json(nullptr);
  reply["jsonrpc"] = "2.0";
  reply["result"] = std::move(result);
  return json::sorted_keys(reply);
}

json::ordered_json rpc_error(const json::Value* id, int64_t code, std::string_view message) {
  json::ordered_json reply = json::ordered_json::object();
  reply["error"] = json::ordered_json{{"code", code}, {"message", std::string(message)}};
  reply["id"] = id ? json::to_nlohmann(*id) : json::ordered_json(nullptr);
  reply["jsonrpc"] = "2.0";
  return json::sorted_keys(reply);
}

std::optional<json::ordered_json> dispatch_index_rpc(const json::Value& request, IndexConnection* index,
                                                     const std::string& projectRoot) {
  const json::Value* id = request.is_object() ? request.find("id") : nullptr;
  const std::string* method = json::string_member(request, "method");
  if (method) {
    if (*method == "initialize") return rpc_result(id, initialize_result(request));
    if (*method == "tools/list") {
      return rpc_result(id, json::ordered_json{{"tools", build_index_tool_list()}});
    }
    if (*method == "tools/call") return route_index_tool_call(id, request, index, projectRoot);
    if (*method == "ping") return rpc_result(id, json::ordered_json::object());
    // Answered only: the loop ends with standard input, never here.
    if (*method == "shutdown") return rpc_result(id, nullptr);
  }
  if (!id) return std::nullopt;
  return rpc_error(id, core::json_rpc::kMethodNotFound, core::json_rpc::kMethodNotFoundMessage);
}

}  // namespace quelt_lib::index
