/*
 * Runs a single implementer engine in the task's worktree and turns whatever it answers into a
 * checked report. run_worker picks the engine from the task's request: "claude" and "codex" go
 * through run_external, while other names, or none, go to run_agy. Both paths reduce their output
 * to an EngineAnswer, so the report check does not depend on the engine. Errors pass straight up,
 * and the caller decides on a second model.
 */
#include "engineering/delivery/run_worker.hpp"

#include "core/text.hpp"
#include "engineering/agy_headless/agy_headless.hpp"
#include "engineering/common/version_proof.hpp"
#include "engineering/delivery/task_checks.hpp"
#include "agy/cli.hpp"
#include "agy/worker/worker.hpp"

namespace quelt_lib::engineering::delivery {

namespace {

namespace worker = runtime::worker;

struct EngineAnswer {
  std::string text;
  std::optional<core::json::Value> report;
};

core::Result<EngineAnswer> run_external(const ImplementRequest& request, std::string_view engine) {
  std::string executable;
  // Only Codex has a path that the caller can supply; Claude Code, and Codex without one, are
  // resolved at the time of the run.
  if (engine == "codex" && request.codexPath) {
    executable = *request.codexPath;
  } else {
    core::Result<std::string> resolved = runtime::resolve_engine_path(engine);
    QUELT_RETURN_IF_ERROR(resolved);
    executable = *resolved;
  }
  worker::WorkerSpec spec;
  spec.cwd = request.worktree;
  spec.prompt = request.prompt;
  spec.model = request.model;
  spec.time_limit = worker::kImplementerTimeLimit;
  spec.schema = worker::worker_report_schema();
  spec.read_only = false;
  core::Result<worker::WorkerOutput> out = engine == "codex"
                                               ? worker::run_codex_worker(spec, executable, request.cancel)
                                               : worker::run_claude_worker(spec, executable, request.cancel);
  QUELT_RETURN_IF_ERROR(out);
  return EngineAnswer{std::move(out->text), std::move(out->report)};
}

core::Result<EngineAnswer> run_agy(const ImplementRequest& request) {
  // Taken before the engine starts, because it is the only way to tell afterwards whether a run
  // with denied actions still changed the worktree.
  core::Result<std::string> before = worktree_version_proof(request.worktree);
  QUELT_RETURN_IF_ERROR(before);
  AgyRunRequest agy;
  agy.read_only = false;
  agy.task_dir = request.worktree;
  agy.work_dir = request.worktree;
  agy.prompt = request.prompt;
  agy.model = request.model;
  agy.model_hint = request.record->request.sessionModel;
  agy.schema = worker::worker_report_schema();
  core::Result<AgyOutput> out = run_agy_headless(std::move(agy), request.agy, request.cancel);
  QUELT_RETURN_IF_ERROR(out);
  // Denied actions alone do not fail the run. They do so only when the worktree proof is the same
  // as before; an engine that was refused one action but still edited files goes on to the report
  // check.
  if (!out->denied_actions.empty()) {
    core::Result<std::string> after = worktree_version_proof(request.worktree);
    QUELT_RETURN_IF_ERROR(after);
    if (*after == *before) return core::fail(kAgyChangedNothing + denied_actions_message(out->denied_actions));
  }
  EngineAnswer answer{std::move(out->response), std::nullopt};
  if (out->structured_output) answer.report = core::json::from_nlohmann(*out->structured_output);
  return answer;
}

}  // namespace

core::Result<worker::ReportCheck> run_worker(const ImplementRequest& request) {
  const Request& task = request.record->request;
  const std::vector<std::string> items = report_lines_or_first_line(task.goal, task.acceptance);
  const std::string_view engine = task.codingEngine ? core::text::trim(*task.codingEngine) : "";
  core::Result<EngineAnswer> answer =
      engine == "claude" || engine == "codex" ? run_external(request, engine) : run_agy(request);
  QUELT_RETURN_IF_ERROR(answer);
  // Cancellation is looked at again after the engine returns, so an answer that arrives after the
  // user canceled is dropped instead of being recorded as an implementation.
  QUELT_TRY(canceled_error(request.cancel));
  if (answer->report) return worker::check_worker_report(*answer->report, items);
  return worker::no_report_check(answer->text, items.size());
}

}  // namespace quelt_lib::engineering::delivery
