/*
 * Finds, opens and queries a project's code index for callers that speak JSON-RPC. A project path
 * is hashed into a database file name, that file is opened for queries, and each request is passed
 * with its connection to one server object built from the tool table. The connection may be null,
 * and the tools decide what to answer then.
 */
#include "index/index_rpc.hpp"

#include <cerrno>
#include <system_error>

#include "core/fs.hpp"
#include "core/ids.hpp"
#include "core/version.hpp"
#include "index/mcp_entry.hpp"
#include "index/index_tools.hpp"

namespace quelt_lib::index {

namespace {

namespace json = core::json;

// Sent to clients as the server's usage text. It names tools from index_tools(), so renaming one
// there means editing this too.
constexpr const char* kInstructions =
    "本服务器（quelt-index）提供当前项目源码的预建符号索引，覆盖函数/类/方法/结构体/接口/trait "
    "等定义、引用、调用关系、类型层级、导入依赖与全文检索。在本项目中定位代码、理解结构时，应优先通过 "
    "call_mcp_tool 调用这些工具，而非逐个文件扫描或通读：按名查定义用 search_symbols、goto_definition 或 "
    "get_symbol_source（后者直接返回源码片段，省去再读文件）；追引用与调用关系用 find_references、"
    "call_hierarchy；看继承与实现用 type_hierarchy；查导入与反向依赖用 module_graph、who_imports；"
    "搜字符串字面量、注释、配置项等符号覆盖不到的内容用 search_text。结果基于语法标记而非完整语义解析，带 "
    "confidence 时高置信优先；若结果为空或疑有盲区，可用 index_status 查看索引覆盖，再回退到常规文本搜索。";

// Built on the first call, which C++ makes thread-safe, then shared as const by later callers.
const IndexServer& index_server() {
  static const IndexServer server(core::mcp::ServerInfo{kIndexServerName, core::kAppVersion, kInstructions},
                                  index_tools(), unknown_index_tool);
  return server;
}

}  // namespace

// The text is hashed as given: "/a/b" and "/a/b/" lead to different files, so writers and readers
// must spell a project alike.
std::filesystem::path index_db_path(std::string_view projectPath) {
  return core::app_data_dir() / "index" / (core::fnv1a64_hex(projectPath) + ".db");
}

core::Result<core::sqlite::Db> open_index_db_readonly(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    // A directory at this path is no error to the file system and leaves ec at zero, so ENOENT
    // stands in.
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

std::optional<json::ordered_json> dispatch_index_rpc(const json::Value& request, IndexConnection* index,
                                                     const std::string& projectRoot) {
  // Holds projectRoot by reference, so the context must not outlive this call.
  IndexContext context{index, projectRoot};
  return index_server().reply(request, context);
}

}  // namespace quelt_lib::index
