// A free-text requirement turned into a task draft for the user to answer, edit and start: agy,
// read-only in the source folder, returns it as structured JSON; by hand, only the goal and the
// base commit come back. The draft is shown, never stored.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "engineering/agy_headless/config.hpp"

namespace quelt_lib::engineering::delivery {

inline constexpr const char* kDraftGoalMissing = "请填写任务需求";
inline constexpr const char* kDraftFailed = "整理需求失败：";
inline constexpr const char* kDraftNotStructured = "整理需求失败：模型没有返回结构化草稿";
inline constexpr const char* kDraftTooLarge = "整理结果超过大小上限";
inline constexpr size_t kDraftGoalLimit = 32768;     // bytes
inline constexpr size_t kDraftOutputLimit = 131072;  // bytes of compact JSON

struct Draft {
  std::string goal;
  std::vector<std::string> scope;
  std::vector<std::vector<std::string>> commands;
  std::vector<std::string> questions;
  std::vector<std::string> acceptance;
  std::string base;
};

core::json::ordered_json draft_to_json(const Draft& draft);
// An object (goal, scope, commands, questions required; acceptance and base default to empty) or
// an array of the values in that order, four to six of them. Throws core::json::ReadError.
Draft read_draft(const core::json::Value& value);

core::json::ordered_json draft_schema();
std::string draft_prompt(const std::filesystem::path& root, const std::string& goal);

// Blocking for as long as agy runs: call it on a thread of its own. `agyConfig` is asked only
// when a model runs.
core::Result<Draft> auto_delivery_draft(const std::string& sourcePath, const std::string& goal, bool manual,
                                        const std::function<AgyHeadlessConfig()>& agyConfig);

// The auto_delivery_draft command.
void install_draft_commands();

}  // namespace quelt_lib::engineering::delivery
