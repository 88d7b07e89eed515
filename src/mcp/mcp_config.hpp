// The agy CLI's MCP server files, global and per project: the one writer of their `mcpServers`
// objects, so that every component that registers a server keeps the other keys intact.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace quelt_lib::mcp {

// ~/.gemini/config/mcp_config.json; ".gemini/config/mcp_config.json" when no home is known.
std::filesystem::path global_mcp_config_path();

// <project>/.agents/mcp_config.json, the project path taken as given.
std::filesystem::path project_mcp_config_path(const std::filesystem::path& project);

// "project" (a non-blank project path required: "未指定项目") or "global"; any other scope text
// fails with "未知作用域: <scope>".
core::Result<std::filesystem::path> mcp_config_path_for_scope(std::string_view scope,
                                                              const std::optional<std::string>& projectPath);

// Sets `mcpServers[<trimmed name>]` to the entry (a JSON object given as text), replacing an entry
// of that name whole. Messages: "服务器名称不能为空", "服务器配置 JSON 不合法: <error>",
// "服务器配置必须是 JSON 对象", the scope's, and those of loading and saving below.
core::Status mcp_upsert_server(std::string_view scope, const std::optional<std::string>& projectPath,
                               std::string_view name, std::string_view serverJson);

// The MCP page's save: mcp_upsert_server that also refuses, after the scope's checks, an entry
// that names nothing to start (kServerCannotStart), since agy would list it and never run it.
inline constexpr const char kServerCannotStart[] =
    "服务器配置缺少启动方式：请填写 command（本地服务），或 serverUrl / url（远程服务）";
core::Status mcp_save_server(std::string_view scope, const std::optional<std::string>& projectPath,
                             std::string_view name, std::string_view serverJson);

// Removes `mcpServers[name]` (the name exactly as given) and saves the file, even when there was
// no such server. Loading fails with "MCP 配置文件解析失败: <error>", "MCP 配置文件顶层不是 JSON 对象",
// "mcpServers 字段不是对象", or the read error of a file that exists but cannot be read as UTF-8
// text (never replaced by an empty document). Saving writes every object's keys in byte order,
// pretty-printed, through core::atomic_write.
core::Status mcp_remove_server(std::string_view scope, const std::optional<std::string>& projectPath,
                               std::string_view name);

// Switches `mcpServers[name]` (exact name) off with "disabled": true, or on by removing the key.
// A missing server, or one whose entry is not an object, changes nothing; the file is saved anyway.
core::Status mcp_set_server_disabled(std::string_view scope, const std::optional<std::string>& projectPath,
                                     std::string_view name, bool disabled);

// Every change above is one read and atomic rewrite of the file under
// core::json::config_file_lock(path), so changes of one file from any component are serialised.

// A copy of the file's `mcpServers` object; {} for a missing, unreadable or broken file.
core::json::ordered_json read_mcp_servers(const std::filesystem::path& path);

struct McpServerMaps {
  core::json::ordered_json global;
  core::json::ordered_json project;  // {} without a non-blank project path
};
McpServerMaps read_mcp_server_maps(const std::optional<std::string>& projectPath);

// An object with a non-blank text under "command", "serverUrl" or "url", tried in that order.
bool server_can_start(const core::json::ordered_json& entry);
// The server `name` as a folder's session would get it: the folder's entry hides the global one
// of that name, usable or not; usable is an object that can start and whose "disabled", if any,
// is the JSON false. The expert check and the page's offer of servers both go by this.
bool server_usable(const McpServerMaps& maps, const std::string& name);

// The commands mcp_list, mcp_save, mcp_delete and mcp_set_disabled.
void install_mcp_commands();

}  // namespace quelt_lib::mcp
