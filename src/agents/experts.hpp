// Expert presets: named recipes per project (experts.json) for starting agy in a fixed role, and
// the validation that every user runs again, on the current disk, right before using one.
// Reading only; saving and deleting belong to the presets' own commands.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "wrenko/gateway.hpp"

namespace quelt_lib::agents {

struct ExpertPreset {
  std::string id;
  std::string revision;
  std::string name;
  std::string workingDir;
  std::string prompt;
  std::string model;
  std::vector<std::string> skills;
  std::vector<std::string> mcp;
  std::string permission;  // "plan", "strict" or "standard"
  std::string output;
};

// Project path exactly as registered → its presets in the order of their last saves.
using ExpertStore = std::map<std::string, std::vector<ExpertPreset>>;

std::filesystem::path experts_path();  // app_data_dir()/experts.json

// A missing file is an empty store; "专家配置损坏：<reader error>" for any deviation from the form
// (a preset must carry exactly the ten keys, once each, with values of their types).
core::Result<ExpertStore> experts_store_load();

// The canonical folder of the registered project whose path equals `projectPath` byte for byte:
// "专家所属项目未登记", "项目目录不可用：<os error>".
core::Result<std::filesystem::path> resolve_expert_project(const std::string& projectPath);

core::Result<std::vector<ExpertPreset>> experts_list_for_project(const std::string& projectPath);

// The preset with `workingDir` replaced by its canonical folder, or the first failing check's text.
core::Result<ExpertPreset> expert_validate_and_build(const std::string& projectPath, ExpertPreset preset);

// "专家角色：<name>\n<prompt>[\n请加载技能：a、b][\n请使用 MCP 服务：x、y]\n输出格式：<output>"
std::string expert_preamble(const ExpertPreset& preset);

// The project's preset with this id, validated: "专家不存在或已删除，请重新选择" when absent.
core::Result<ExpertPreset> find_expert_preset(const std::string& project, const std::string& id);

bool model_listed(const std::vector<wrenko::WrenkoModel>& catalogue, const std::string& model);

}  // namespace quelt_lib::agents
