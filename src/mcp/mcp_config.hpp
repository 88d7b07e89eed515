// The agy CLI's MCP server files, global and per project: the one writer of their `mcpServers`
// objects, so that every component that registers a server keeps the other keys intact.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// Removes `mcpServers[name]` (the name exactly as given) and saves the file, even when there was
// no such server. Loading fails with "MCP 配置文件解析失败: <error>", "MCP 配置文件顶层不是 JSON 对象",
// "mcpServers 字段不是对象", or the read error of a file that exists but cannot be read as UTF-8
// text (never replaced by an empty document). Saving writes every object's keys in byte order,
// pretty-printed, through core::atomic_write.
core::Status mcp_remove_server(std::string_view scope, const std::optional<std::string>& projectPath,
                               std::string_view name);

}  // namespace quelt_lib::mcp
