// Expert presets: named recipes per project (experts.json) for starting agy in a fixed role, and
// the validation that every user runs again, on the current disk, right before using one.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.hpp"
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

// The ten keys in their declared order, the form of the file, the commands and every copy.
core::json::ordered_json to_json(const ExpertPreset& preset);
// Exactly the ten keys, once each, with values of their types; throws core::json::ReadError.
ExpertPreset read_expert_preset(const core::json::Value& v);

std::filesystem::path experts_path();  // app_data_dir()/experts.json

// The file's written form: pretty, members in byte order, preset keys in declared order, only
// the escapes JSON requires, no final line break.
std::string experts_store_text(const ExpertStore& store);
// Replaces experts.json through atomic_write; its error text unchanged.
core::Status experts_store_save(const ExpertStore& store);

// Serialises every change of experts.json (and the scheduler's approval check). A holder that
// ends by an exception leaves the lock broken for the rest of the process: the store it was
// changing may be half decided, so every later take fails with kExpertsLockBroken.
inline constexpr const char kExpertsLockBroken[] = "专家配置锁异常";
struct ExpertsLock {
  std::mutex mu;
  std::atomic<bool> broken{false};
};
ExpertsLock& experts_lock();

// Runs `work` (returning a core::Result or core::Status) holding experts_lock.
template <class Work>
auto with_experts_lock(Work&& work) -> decltype(work()) {
  ExpertsLock& lock = experts_lock();
  std::lock_guard held(lock.mu);
  if (lock.broken) return core::fail(kExpertsLockBroken);
  try {
    return work();
  } catch (...) {
    lock.broken = true;
    throw;
  }
}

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

// Validated before the lock; then under it the trimmed name must be free in the project and an
// edited preset's id and revision must match the stored one. Stored as received (workingDir as
// entered), with a new id when it had none and always a new revision, at the end of the list.
core::Status experts_save(const std::string& projectPath, const ExpertPreset& preset);
// Removes the preset with exactly this id and revision; the project's member stays.
core::Status experts_delete(const std::string& projectPath, const std::string& expertId, const std::string& revision);

bool model_listed(const std::vector<wrenko::WrenkoModel>& catalogue, const std::string& model);

}  // namespace quelt_lib::agents
