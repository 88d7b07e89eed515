// Whether a scheduled task can run as it stands, and for a delivery what a run needs: the request
// with its expert bound in, the base commit and the expert's snapshot. Saving, every run and the
// approval run the same check; it writes nothing and never runs inside a scheduler transaction
// (it starts git and reads experts.json).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "scheduler/records.hpp"

namespace quelt_lib {
struct AppState;
}
namespace quelt_lib::engineering::delivery {
struct Delivery;
}

namespace quelt_lib::scheduler {

// What the scheduler's work reaches of the application.
struct SchedulerApp {
  std::shared_ptr<AppState> state;
  std::shared_ptr<engineering::delivery::Delivery> delivery;  // null: the application never quits
  std::shared_ptr<core::MonotonicClock> clock = core::MonotonicClock::system();  // the scan's time limit

  // The delivery runner's stop flag: the application is quitting.
  bool quitting() const;
};

inline constexpr const char* kProjectRemoved = "项目已移除";
inline constexpr const char* kNeedAbsoluteDir = "请选择可访问的绝对目录";
inline constexpr const char* kWorkDirMoved = "工作目录指向已改变，请重新保存任务";
inline constexpr const char* kTodoInsideOnly = "内置检查仅限项目内目录，不能指定专家或交付命令";
inline constexpr const char* kStandardExpertOnly = "后台交付仅支持标准权限专家，无法强制执行其他权限";
inline constexpr const char* kExpertDirDiffers = "专家工作目录和任务工作目录不一致";
inline constexpr const char* kNeedRequest = "请填写交付需求、范围和命令";
inline constexpr const char* kNoAutoCommitOrSession = "调度任务不支持自动提交或关联终端会话";
inline constexpr const char* kNeedWorktreeTop = "工作目录须为所选仓库的工作树根目录";
inline constexpr const char* kUnknownTaskKind = "未知任务类型";

struct ValidatedTask {
  std::optional<Request> request;  // bound and checked; kind delivery only
  std::optional<std::string> base;  // HEAD of the working folder when checked
  std::optional<core::json::ordered_json> expert;  // the snapshot, when the task names an expert
};

// The expert's model and instruction text, bound into a request.
struct ExpertBinding {
  std::string model;
  std::string preamble;
};

// Paths compared component by component: doubled or trailing "/" and "." make no difference,
// letter case does; nothing is resolved.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The project path, byte for byte, among the registered ones (the configuration lock held only
// for the comparison): kProjectRemoved otherwise.
core::Status ensure_project_registered(AppState& app, const std::string& projectPath);

// The canonical form of an existing absolute folder (links followed): kNeedAbsoluteDir, or the
// OS error of canonicalising.
core::Result<std::filesystem::path> require_absolute_dir(const std::string& path);

Request clone_request(const Request& request);

// Both folders canonical. The request bound to the expert (its goal prefixed with the preamble,
// its coding model the expert's), checked for the working folder, and the folder's HEAD.
core::Result<std::pair<Request, std::string>> validate_schedule_dirs(const std::filesystem::path& project,
                                                                     const std::filesystem::path& workDir,
                                                                     Request request,
                                                                     const std::optional<ExpertBinding>& binding);

core::Result<ValidatedTask> validate_scheduled_task(AppState& app, const ScheduledTask& task);

}  // namespace quelt_lib::scheduler
