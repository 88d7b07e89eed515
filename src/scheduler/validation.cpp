#include "scheduler/validation.hpp"

#include <mutex>
#include <system_error>

#include "agents/experts.hpp"
#include "core/fs.hpp"
#include "engineering/delivery/delivery.hpp"
#include "engineering/delivery/validation.hpp"
#include "gitdiff/git.hpp"
#include "state/app_state.hpp"

namespace quelt_lib::scheduler {

namespace fs = std::filesystem;

bool SchedulerApp::quitting() const { return delivery && delivery->stopping.load(std::memory_order_acquire); }

// Containment in both directions holds only for equal paths: /a/b lies within /a, but /a does not
// lie within /a/b, so that pair is refused.
bool same_path(const fs::path& a, const fs::path& b) {
  return core::lexically_within(a, b) && core::lexically_within(b, a);
}

core::Status ensure_project_registered(AppState& app, const std::string& projectPath) {
  std::lock_guard lock(app.config.mu);
  for (const ProjectEntry& project : app.config.value.projects) {
    if (project.path == projectPath) return {};
  }
  return core::fail(kProjectRemoved);
}

core::Result<fs::path> require_absolute_dir(const std::string& path) {
  std::error_code ec;
  // With the error code passed in, a folder that cannot be examined answers false instead of
  // throwing, and so ends as kNeedAbsoluteDir.
  if (path.empty() || path.front() != '/' || !fs::is_directory(path, ec)) return core::fail(kNeedAbsoluteDir);
  return core::canonical_path(path);
}

Request clone_request(const Request& request) { return request; }

core::Result<std::pair<Request, std::string>> validate_schedule_dirs(const fs::path& project, const fs::path& workDir,
                                                                     Request request,
                                                                     const std::optional<ExpertBinding>& binding) {
  if (request.autoCommit || request.sourceSessionId || request.sessionModel) {
    return core::fail(kNoAutoCommitOrSession);
  }
  core::Result<fs::path> top = gitdiff::git_toplevel(workDir);
  QUELT_RETURN_IF_ERROR(top);
  if (!same_path(*top, workDir)) return core::fail(kNeedWorktreeTop);
  // Both folders are traced to their main worktree, so the working folder may be a different
  // worktree from the project's as long as the two lead to the same one.
  if (!same_path(gitdiff::main_worktree_root(workDir), gitdiff::main_worktree_root(project))) {
    return core::fail(kNeedWorktreeTop);
  }
  // Binding comes before validate_delivery_request so that the check sees the goal and model the
  // run will use. An expert with an empty model clears the request's own coding model, and the
  // fallback model is dropped for every expert.
  if (binding) {
    request.goal = binding->preamble + "\n\n" + request.goal;
    request.codingModel = binding->model.empty() ? std::nullopt : std::optional(binding->model);
    request.codingFallbackModel.reset();
  }
  QUELT_TRY(engineering::delivery::validate_delivery_request(request, workDir));
  core::Result<std::string> base = engineering::delivery::check_source_base(workDir, std::nullopt);
  QUELT_RETURN_IF_ERROR(base);
  return std::pair(std::move(request), std::move(*base));
}

core::Result<ValidatedTask> validate_scheduled_task(AppState& app, const ScheduledTask& task) {
  QUELT_TRY(ensure_project_registered(app, task.projectPath));
  core::Result<fs::path> project = require_absolute_dir(task.projectPath);
  QUELT_RETURN_IF_ERROR(project);
  core::Result<fs::path> work = require_absolute_dir(task.workDir);
  QUELT_RETURN_IF_ERROR(work);
  // The stored path must equal its own resolved form. If a link on the way now leads elsewhere,
  // the two differ and the task has to be saved again.
  if (!same_path(*work, task.workDir)) return core::fail(kWorkDirMoved);

  if (task.kind == task_kind::kTodo) {
    if (task.request || task.expertId || !core::lexically_within(*work, *project)) return core::fail(kTodoInsideOnly);
    return ValidatedTask{};
  }
  if (task.kind != task_kind::kDelivery) return core::fail(kUnknownTaskKind);

  std::optional<agents::ExpertPreset> expert;
  if (task.expertId) {
    core::Result<agents::ExpertPreset> found = agents::find_expert_preset(task.projectPath, *task.expertId);
    QUELT_RETURN_IF_ERROR(found);
    if (found->permission != "standard") return core::fail(kStandardExpertOnly);
    core::Result<fs::path> expertDir = require_absolute_dir(found->workingDir);
    QUELT_RETURN_IF_ERROR(expertDir);
    if (!same_path(*expertDir, *work)) return core::fail(kExpertDirDiffers);
    expert = std::move(*found);
  }
  if (!task.request) return core::fail(kNeedRequest);
  std::optional<ExpertBinding> binding;
  if (expert) binding = ExpertBinding{expert->model, agents::expert_preamble(*expert)};
  core::Result<std::pair<Request, std::string>> bound =
      validate_schedule_dirs(*project, *work, clone_request(*task.request), binding);
  QUELT_RETURN_IF_ERROR(bound);
  ValidatedTask out;
  out.request = std::move(bound->first);
  out.base = std::move(bound->second);
  if (expert) out.expert = expert_snapshot(*expert);
  return out;
}

}  // namespace quelt_lib::scheduler
