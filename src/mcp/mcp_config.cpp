/*
 * Reads and edits the `mcpServers` object of the global and the per-project JSON file. Changes go
 * through change_file, which turns the scope into a path, takes that path's lock, loads the
 * document, lets a callback edit the servers and writes the document back. Input is checked before
 * that cycle starts, because the callback cannot report an error. Reads go through
 * read_mcp_servers, which answers {} where a change would fail. server_can_start and server_usable
 * judge entries already in memory and touch no file.
 */
#include "mcp/mcp_config.hpp"

#include <mutex>
#include <system_error>
#include <utility>

#include "agy/paths.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/json_file.hpp"
#include "core/text.hpp"

namespace quelt_lib::mcp {

namespace fs = std::filesystem;
using core::json::ordered_json;

namespace {

constexpr const char* kServersKey = "mcpServers";

// A file that is there but unreadable must fail the change: rewriting it from an empty document
// would drop its servers.
const core::json::ConfigFileTexts& change_texts() {
  static const core::json::ConfigFileTexts texts{"MCP 配置文件读取失败: ", "MCP 配置文件解析失败: ", false};
  return texts;
}

// Checks syntax only: `[]` parses here and is refused afterwards by upsert_server. An ordered_json
// object holds one value per key, so duplicates are not kept.
core::Result<ordered_json> parse_json(std::string_view text) {
  core::json::ParseOptions options;
  options.keep_duplicates = false;
  core::Result<core::json::Value> v = core::json::parse(text, options);
  QUELT_RETURN_IF_ERROR(v);
  return core::json::to_nlohmann(*v);
}

// The document to change, with an `mcpServers` object in it.
core::Result<ordered_json> load_for_change(const fs::path& path) {
  core::Result<core::json::Value> read = core::json::read_config_file(path, change_texts());
  QUELT_RETURN_IF_ERROR(read);
  ordered_json doc = core::json::to_nlohmann(*read);
  // Must come before the key lookups below, since operator[] with a text key throws on an array or
  // a number.
  if (!doc.is_object()) return core::fail("MCP 配置文件顶层不是 JSON 对象");
  std::error_code ec;
  // Done before the write so that a project without an .agents folder can get its first file. A
  // folder that already exists is no error.
  fs::create_directories(path.parent_path(), ec);
  if (ec) return core::fail(core::os_error_text(ec.value()));
  // Only an absent key gets an empty object. A file with "mcpServers": null has the key, so it
  // fails the next check and is left as it was.
  if (!doc.contains(kServersKey)) doc[kServersKey] = ordered_json::object();
  if (!doc[kServersKey].is_object()) return core::fail("mcpServers 字段不是对象");
  return doc;
}

// Resolves the scope's file and runs one read-change-write cycle on it under the file's lock, so
// that a save from the page and a registration by the index or the image service keep each
// other's change.
template <class Change>
core::Status change_file(std::string_view scope, const std::optional<std::string>& projectPath, Change&& change) {
  // The path comes first because it selects the lock. The lock is then held until the function
  // returns, which covers both the read and the write.
  core::Result<fs::path> path = mcp_config_path_for_scope(scope, projectPath);
  QUELT_RETURN_IF_ERROR(path);
  std::lock_guard<std::mutex> lock(core::json::config_file_lock(*path));
  core::Result<ordered_json> doc = load_for_change(*path);
  QUELT_RETURN_IF_ERROR(doc);
  // The callback sees the servers object alone, so the other top-level keys are written back with
  // the values that were read.
  change((*doc)[kServersKey]);
  return core::json::write_config_file(*path, *doc);
}

}  // namespace

fs::path global_mcp_config_path() {
  return core::agy_paths::mcp_config_json(core::agy_paths::gemini_dir_in(core::home_dir().value_or(fs::path())));
}

fs::path project_mcp_config_path(const fs::path& project) {
  return project / ".agents" / "mcp_config.json";
}

// The scope text is compared exactly, so "Global" is unknown. An empty project path is refused
// because it would give the relative path .agents/mcp_config.json, which depends on the process's
// working directory.
core::Result<fs::path> mcp_config_path_for_scope(std::string_view scope,
                                                 const std::optional<std::string>& projectPath) {
  if (scope == "project") {
    if (!projectPath || core::text::is_blank(*projectPath)) return core::fail("未指定项目");
    return project_mcp_config_path(*projectPath);
  }
  if (scope == "global") return global_mcp_config_path();
  return core::fail("未知作用域: " + std::string(scope));
}

namespace {

core::Status upsert_server(std::string_view scope, const std::optional<std::string>& projectPath, std::string_view name,
                           std::string_view serverJson, bool requireStart) {
  const std::string trimmed(core::text::trim(name));
  if (trimmed.empty()) return core::fail("服务器名称不能为空");
  core::Result<ordered_json> entry = parse_json(serverJson);
  if (!entry) return core::fail("服务器配置 JSON 不合法: " + entry.error());
  if (!entry->is_object()) return core::fail("服务器配置必须是 JSON 对象");
  // Set for the page's save and clear for mcp_upsert_server, which therefore accepts an entry such
  // as {}.
  if (requireStart) {
    // The scope's own messages come first, as they do for every change.
    QUELT_RETURN_IF_ERROR(mcp_config_path_for_scope(scope, projectPath));
    if (!server_can_start(*entry)) return core::fail(kServerCannotStart);
  }
  // Replaces the entry whole: a "disabled" key in the old one is gone unless the new text has it
  // too. Moving out of `entry` is fine because change_file runs the callback at most once.
  return change_file(scope, projectPath, [&](ordered_json& servers) { servers[trimmed] = std::move(*entry); });
}

}  // namespace

core::Status mcp_upsert_server(std::string_view scope, const std::optional<std::string>& projectPath,
                               std::string_view name, std::string_view serverJson) {
  return upsert_server(scope, projectPath, name, serverJson, false);
}

core::Status mcp_save_server(std::string_view scope, const std::optional<std::string>& projectPath,
                             std::string_view name, std::string_view serverJson) {
  return upsert_server(scope, projectPath, name, serverJson, true);
}

bool server_can_start(const ordered_json& entry) {
  if (!entry.is_object()) return false;
  // A blank or non-text value does not end the search: {"command": "", "url": "x"} can start
  // because of its "url".
  for (const char* key : {"command", "serverUrl", "url"}) {
    auto v = entry.find(key);
    if (v != entry.end() && v->is_string() && !core::text::is_blank(v->get_ref<const std::string&>())) return true;
  }
  return false;
}

bool server_usable(const McpServerMaps& maps, const std::string& name) {
  // Presence alone decides: a project entry {"disabled": true} makes the name unusable even when
  // the global entry of that name could start.
  const ordered_json& servers = maps.project.contains(name) ? maps.project : maps.global;
  auto entry = servers.find(name);
  if (entry == servers.end() || !entry->is_object()) return false;
  // Anything but the JSON false counts as off, so "disabled": null and "disabled": "false" both
  // make the server unusable.
  if (auto off = entry->find("disabled"); off != entry->end() && !(off->is_boolean() && !off->get<bool>())) return false;
  return server_can_start(*entry);
}

core::Status mcp_remove_server(std::string_view scope, const std::optional<std::string>& projectPath,
                               std::string_view name) {
  return change_file(scope, projectPath, [&](ordered_json& servers) { servers.erase(std::string(name)); });
}

core::Status mcp_set_server_disabled(std::string_view scope, const std::optional<std::string>& projectPath,
                                     std::string_view name, bool disabled) {
  return change_file(scope, projectPath, [&](ordered_json& servers) {
    auto it = servers.find(std::string(name));
    // Leaves only the callback; change_file still writes the document.
    if (it == servers.end() || !it->is_object()) return;
    if (disabled) (*it)["disabled"] = true;
    else it->erase("disabled");
  });
}

ordered_json read_mcp_servers(const fs::path& path) {
  // The message prefixes are empty because the error is dropped on the next lines and never
  // reaches a user.
  static const core::json::ConfigFileTexts texts{"", "", false};
  core::Result<core::json::Value> read = core::json::read_config_file(path, texts);
  if (!read) return ordered_json::object();
  const core::json::Value* servers = core::json::object_member(*read, kServersKey);
  // The member is handed back whatever its type. For an array, server_usable finds no name in it
  // and answers false.
  return servers ? core::json::to_nlohmann(*servers) : ordered_json::object();
}

// The two files are read one after the other, so a change made in between can show in one map and
// not in the other.
McpServerMaps read_mcp_server_maps(const std::optional<std::string>& projectPath) {
  McpServerMaps maps;
  maps.global = read_mcp_servers(global_mcp_config_path());
  maps.project = projectPath && !core::text::is_blank(*projectPath)
                     ? read_mcp_servers(project_mcp_config_path(*projectPath))
                     : ordered_json::object();
  return maps;
}

}  // namespace quelt_lib::mcp
