#include "mcp/mcp_config.hpp"

#include <cerrno>
#include <system_error>
#include <utility>

#include "core/agy_paths.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace quelt_lib::mcp {

namespace fs = std::filesystem;
using core::json::ordered_json;

namespace {

constexpr const char* kServersKey = "mcpServers";

// A file that is there but unreadable must fail the change: rewriting it from an empty document
// would drop its servers.
constexpr const char* kReadFailed = "MCP 配置文件读取失败: ";
constexpr const char* kNotUtf8 = "MCP 配置文件不是 UTF-8 文本";

core::Result<ordered_json> parse_json(std::string_view text) {
  core::json::ParseOptions options;
  options.keep_duplicates = false;
  core::Result<core::json::Value> v = core::json::parse(text, options);
  if (!v) return core::fail(v.error());
  return core::json::to_nlohmann(*v);
}

// The document to change, with an `mcpServers` object in it.
core::Result<ordered_json> load_for_change(const fs::path& path) {
  std::string text;
  std::error_code ec;
  if (fs::exists(path, ec)) {
    core::Result<std::string> read = core::read_file(path);
    if (!read) return core::fail(kReadFailed + read.error());
    if (!core::text::is_valid_utf8(*read)) return core::fail(kNotUtf8);
    text = std::move(*read);
  } else if (ec && ec != std::errc::no_such_file_or_directory) {
    return core::fail(kReadFailed + core::os_error_text(ec.value()));
  }
  ordered_json doc = ordered_json::object();
  if (!core::text::is_blank(text)) {
    core::Result<ordered_json> parsed = parse_json(text);
    if (!parsed) return core::fail("MCP 配置文件解析失败: " + parsed.error());
    doc = std::move(*parsed);
  }
  if (!doc.is_object()) return core::fail("MCP 配置文件顶层不是 JSON 对象");
  fs::create_directories(path.parent_path(), ec);
  if (ec) return core::fail(core::os_error_text(ec.value()));
  if (!doc.contains(kServersKey)) doc[kServersKey] = ordered_json::object();
  if (!doc[kServersKey].is_object()) return core::fail("mcpServers 字段不是对象");
  return doc;
}

core::Status save(const fs::path& path, const ordered_json& doc) {
  return core::atomic_write(path, core::json::to_pretty(core::json::sorted_keys(doc)));
}

}  // namespace

fs::path global_mcp_config_path() {
  return core::agy_paths::mcp_config_json(core::agy_paths::gemini_dir_in(core::home_dir().value_or(fs::path())));
}

fs::path project_mcp_config_path(const fs::path& project) {
  return project / ".agents" / "mcp_config.json";
}

core::Result<fs::path> mcp_config_path_for_scope(std::string_view scope,
                                                 const std::optional<std::string>& projectPath) {
  if (scope == "project") {
    if (!projectPath || core::text::is_blank(*projectPath)) return core::fail("未指定项目");
    return project_mcp_config_path(*projectPath);
  }
  if (scope == "global") return global_mcp_config_path();
  return core::fail("未知作用域: " + std::string(scope));
}

core::Status mcp_upsert_server(std::string_view scope, const std::optional<std::string>& projectPath,
                               std::string_view name, std::string_view serverJson) {
  const std::string trimmed(core::text::trim(name));
  if (trimmed.empty()) return core::fail("服务器名称不能为空");
  core::Result<ordered_json> entry = parse_json(serverJson);
  if (!entry) return core::fail("服务器配置 JSON 不合法: " + entry.error());
  if (!entry->is_object()) return core::fail("服务器配置必须是 JSON 对象");
  core::Result<fs::path> path = mcp_config_path_for_scope(scope, projectPath);
  if (!path) return core::fail(path.error());
  core::Result<ordered_json> doc = load_for_change(*path);
  if (!doc) return core::fail(doc.error());
  (*doc)[kServersKey][trimmed] = std::move(*entry);
  return save(*path, *doc);
}

core::Status mcp_remove_server(std::string_view scope, const std::optional<std::string>& projectPath,
                               std::string_view name) {
  core::Result<fs::path> path = mcp_config_path_for_scope(scope, projectPath);
  if (!path) return core::fail(path.error());
  core::Result<ordered_json> doc = load_for_change(*path);
  if (!doc) return core::fail(doc.error());
  (*doc)[kServersKey].erase(std::string(name));
  return save(*path, *doc);
}

}  // namespace quelt_lib::mcp
