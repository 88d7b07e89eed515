// Sub-agents: the agy CLI's agent files (<name>.md, or <name>/agent.md) in the global
// ~/.gemini/config/agents and a project's .agents/agents, with a YAML front matter that we read
// leniently and write with our own small writer.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace quelt_lib::agents {

struct AgentInfo {
  std::string path;  // lossy UTF-8
  std::string scope;  // "global" or "project"
  std::string name;
  std::string description;
  std::string model;  // "" also for "inherit"
  bool mainAgent = false;
  bool subagent = true;
  std::vector<std::string> tools;
  std::string prompt;
};
core::json::ordered_json to_json(const AgentInfo& agent);

struct BuiltinAgent {
  std::string_view name;
  std::string_view description;
  std::string_view defaultModel;
};
// research, browser, self: listed read-only, and their names are reserved.
const std::vector<BuiltinAgent>& builtin_agents();

// The ten tools an agent may be limited to, compared exactly.
const std::vector<std::string_view>& agent_tool_names();

std::optional<std::filesystem::path> global_agents_dir();  // <home>/.gemini/config/agents

// "project": <trimmed projectPath>/.agents/agents ("未选择项目"); "global" ("无法定位用户目录");
// anything else "未知作用域: <scope>".
core::Result<std::filesystem::path> agents_dir_for_scope(std::string_view scope,
                                                         const std::optional<std::string>& projectPath);

// Only <root>/<name>.md and <root>/<name>/agent.md of the global agent folder or of a registered
// project's (config.json read afresh) pass, compared by path key of the canonical folders; the
// answer is the agent folder that holds the file.
core::Result<std::filesystem::path> agent_path_guard(const std::string& path);

// The trimmed value, double-quoted (backslashes and quotes escaped) when YAML would misread it.
std::string yaml_quote(std::string_view value);

// The lenient reader: nullopt when the file cannot be read as UTF-8 text.
std::optional<AgentInfo> parse_agent_text(std::string_view text, const std::string& path, std::string_view scope,
                                          std::string_view fallbackName);
std::optional<AgentInfo> parse_agent_file(const std::filesystem::path& path, std::string_view scope,
                                          std::string_view fallbackName);
void agent_list_dir(const std::filesystem::path& folder, std::string_view scope, std::vector<AgentInfo>& list);

// Global agents, then the project's, each sorted by name; never fails.
std::vector<AgentInfo> agents_list(const std::optional<std::string>& projectPath);

struct AgentDraft {
  std::string scope;
  std::optional<std::string> projectPath;
  std::optional<std::string> existingPath;
  std::string name;
  std::string description;
  std::string model;
  bool mainAgent = false;
  bool subagent = true;
  std::vector<std::string> tools;
  std::string prompt;
};
// The file's text as agents_save writes it (the draft already checked).
std::string agent_file_text(const AgentDraft& draft);
// Checks, then writes the file once; answers its path.
core::Result<std::string> agent_write(const AgentDraft& draft);
core::Result<std::string> agents_save(const AgentDraft& draft);

// Replaces, removes or inserts the first top-level `model:` line of the front matter, keeping the
// file's line breaks and its final-newline state.
core::Status agents_set_model(const std::string& path, const std::string& model);

// Deletes the file, and its <name>/ folder when that is left empty.
core::Status agents_delete(const std::string& path);

}  // namespace quelt_lib::agents
