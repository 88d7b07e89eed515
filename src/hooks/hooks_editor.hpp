// The hooks editor: the named hook definitions of the global and the project hooks.json, listed,
// replaced as raw JSON, switched and deleted. Our own `quelt-hook` set in the global file is the
// installer's alone: listed read-only, never changed here.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace quelt_lib::hooks {

inline constexpr const char* kTopLevelNotObject = "hooks.json 顶层不是 JSON 对象";

struct HookInfo {
  std::string name;
  std::string scope;  // "global" or "project"
  bool enabled = true;
  std::vector<std::string> events;  // SessionStart, PreToolUse, PostToolUse, PreInvocation, PostInvocation, Stop
  bool readonly = false;
  std::string rawJson;
};
core::json::ordered_json to_json(const HookInfo& info);

// "project": <trimmed projectPath>/.agents/hooks.json ("项目级 Hook 需要先选择项目" without one);
// "global": global_hooks_json_path(); else "未知作用域: <scope>".
core::Result<std::filesystem::path> hooks_json_path_for_scope(std::string_view scope,
                                                              const std::optional<std::string>& projectPath);

// One file's definitions: editable ones first, then the read-only one, each group by name.
core::Result<std::vector<HookInfo>> hooks_list_entries(const std::filesystem::path& path, std::string_view scope);

// The bodies of hooks_list, hooks_save, hooks_set_enabled and hooks_delete. hooks_save also
// refuses a definition holding a list under a key that is none of the six events.
core::Result<core::json::ordered_json> hooks_list(const std::optional<std::string>& projectPath);
core::Status hooks_save(std::string_view scope, const std::optional<std::string>& projectPath, std::string_view name,
                        std::string_view rawJson);
core::Status hooks_set_enabled(std::string_view scope, const std::optional<std::string>& projectPath,
                               std::string_view name, bool enabled);
core::Status hooks_delete(std::string_view scope, const std::optional<std::string>& projectPath,
                          std::string_view name);

// Installs the four commands above.
void install_hooks_editor_commands();

}  // namespace quelt_lib::hooks
