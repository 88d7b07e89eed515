// The agy CLI's plug-ins, through its `plugin` sub-command: every operation is one run of the
// CLI, and we keep no plug-in state of our own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace quelt_lib::plugins {

struct PluginInfo {
  std::string name;
  bool enabled = true;
  std::string version;
  std::string source;
  std::string description;
  std::vector<std::string> skills;
  std::vector<std::string> agents;
  std::vector<std::string> rules;
  std::vector<std::string> mcpServers;
  std::vector<std::string> hooks;
};

struct PluginListReply {
  std::vector<PluginInfo> plugins;
  std::string rawOutput;  // the CLI's output when it was not a plug-in list
};
core::json::ordered_json to_json(const PluginListReply& reply);

inline constexpr const char kSpecLabel[] = "插件标识或路径";
inline constexpr const char kNameLabel[] = "插件名";

// The trimmed value, or "<label>不能为空", "<label>不能以 - 开头", "<label>包含不安全的 shell 元字符".
core::Result<std::string> check_plugin_arg(std::string_view value, std::string_view label);

// The arguments after the agy executable for `plugin import`: blank, "claude" or "gemini".
core::Result<std::vector<std::string>> plugin_import_args(std::string_view source);

// The output of `plugin list --json`: an array, or an object whose `plugins` is one; anything
// else comes back whole in rawOutput.
PluginListReply parse_plugin_list(std::string_view output);

// plugins_list, plugins_install, plugins_uninstall, plugins_set_enabled and plugins_import.
void install_plugins_commands();

}  // namespace quelt_lib::plugins
