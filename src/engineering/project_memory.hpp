// The project memory of the memory page: pending candidates and confirmed lessons of a registered
// project, a candidate's decision, a lesson's deletion and a conclusion marked by the user.
#pragma once

#include <string>
#include <string_view>

#include "evolution/review_store.hpp"
#include "state/app_state.hpp"

namespace quelt_lib::engineering {

inline constexpr const char* kProjectNotRegistered = evolution::kProjectNotRegistered;
inline constexpr const char* kRemoveSensitive = "请移除疑似敏感信息，并填写可保存的结论";
inline constexpr const char* kCandidateGone = "候选已处理或不存在，请刷新";
inline constexpr const char* kMarkedSource = "用户标记的结论";
inline constexpr const char* kTemplateSource = "工程经验模板";

// Under the configuration lock: some registered project's path is exactly `path`, byte for byte.
bool project_path_registered(AppState& app, std::string_view path);

// project_memory_list, project_memory_decide, project_memory_delete, project_memory_mark.
void install_project_memory_commands();

}  // namespace quelt_lib::engineering
