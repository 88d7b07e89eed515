// SSH test servers for prototype publishing: the stored list, the rules of its fields, the
// resolution of a server and a publish folder name into a target, and the one runner of remote
// scripts. Host, root and slug are held to small character sets so that they can stand inside
// single quotes in the scripts and as plain arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/settings.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "state/app_state.hpp"

namespace quelt_lib::sketch {

struct PublishTarget {
  PrototypeServerTarget server;
  std::string slug;
  std::string targetPath;  // "<remoteRoot>/<slug>"
};

inline constexpr const char kBadSshHost[] = "SSH 主机格式不合法（请填 user@host 或 ~/.ssh/config 别名）";
inline constexpr const char kRootNotAbsolute[] = "远端静态根目录必须为非根目录的绝对路径（如 /var/www/prototypes）";
inline constexpr const char kRootUnsafe[] = "远端静态根目录包含不安全字符";
inline constexpr const char kBadSlug[] =
    "发布目录名仅支持小写字母、数字、连字符或下划线（1~63 字符，且以字母或数字开头）";
inline constexpr const char kNoSuchServer[] = "测试服务器不存在";
inline constexpr const char kRemoteFailed[] = "远端操作失败，请检查连接、根目录、发布锁及目录归属: ";

// A JSON array of records read by read_prototype_server; throws core::json::ReadError.
std::vector<PrototypeServerTarget> deserialize_prototype_servers(const core::json::Value& v);
core::json::ordered_json serialize_prototype_servers(const std::vector<PrototypeServerTarget>& servers);

core::Result<std::string> validate_ssh_host(std::string_view text);
core::Result<std::string> validate_remote_root(std::string_view text);
// Trimmed and lower-cased; 1 to 63 of [a-z0-9_-], the first a letter or digit.
core::Result<std::string> normalize_slug(std::string_view text);

core::json::ordered_json prototype_servers_list(AppState& state);
core::Result<core::json::ordered_json> prototype_servers_save(AppState& state,
                                                              std::vector<PrototypeServerTarget> servers);

core::Result<PublishTarget> resolve_publish_target(AppState& state, const std::string& serverId,
                                                   std::string_view slug);

std::vector<std::string> ssh_base_args(const PublishTarget& target);
// The fixed lines every remote script starts with, each ended by a line feed.
std::string remote_prelude(const PublishTarget& target);
// Runs prelude + script through ssh; the server's standard output unchanged.
core::Result<std::string> remote_sh(const PublishTarget& target, std::string_view script);

}  // namespace quelt_lib::sketch
