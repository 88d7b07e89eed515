// The agent CLI's tool permission rules: the `permissions` lists allow, ask and deny of
// ~/.gemini/antigravity-cli/settings.json, each rule of the form action(target). Every other key of
// the file is kept, and a file that cannot be read or parsed is never written over.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace quelt_lib::permissions {

struct AgentPermissions {
  std::string path;
  std::vector<std::string> deny;
  std::vector<std::string> ask;
  std::vector<std::string> allow;
};
core::json::ordered_json to_json(const AgentPermissions& p);

// <home>/.gemini/antigravity-cli/settings.json ("." for a home that cannot be found).
std::filesystem::path permissions_settings_path();

// Missing or blank: {}. Errors: "读取 settings.json 失败（为保护已有配置已中止）: <error>",
// "settings.json 解析失败: <message>".
core::Result<core::json::Value> read_agent_settings_json(const std::filesystem::path& path);

// The trimmed rules, duplicates dropped in first-occurrence order, or the first bad rule's message.
core::Result<std::vector<std::string>> permission_rule_check(const std::vector<std::string>& list);

core::Result<AgentPermissions> permissions_get();
// Checks all three lists, then rewrites the file under its own lock; answers what was written.
core::Result<AgentPermissions> permissions_save(const std::vector<std::string>& deny,
                                                const std::vector<std::string>& ask,
                                                const std::vector<std::string>& allow);

// The commands permissions_get and permissions_save (permissions_commands.cpp).
void install_permissions_commands();

}  // namespace quelt_lib::permissions
