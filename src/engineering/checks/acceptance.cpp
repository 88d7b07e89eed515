/*
 * Judges a worktree by the approved commands or by the installed reviewer, and ties a good result
 * to one content version. The version is taken before the run and again after a success; if the
 * two differ, the result is stale. The task wrapper turns every error text or standard exception
 * into a "failed" outcome and hands it to finish_engineering_check.
 */
#include "engineering/checks/acceptance.hpp"

#include <exception>
#include <optional>
#include <utility>
#include <variant>

#include "core/json.hpp"
#include "core/replaceable.hpp"
#include "core/run_dir.hpp"
#include "engineering/checks/command_runner.hpp"
#include "engineering/common/version_proof.hpp"
#include "ipc/not_implemented.hpp"
#include "state/state_registry.hpp"

namespace quelt_lib::engineering::checks {

namespace fs = std::filesystem;

namespace {

core::Replaceable<IndependentReviewer>& installed_reviewer() {
  static auto* r = new core::Replaceable<IndependentReviewer>;
  return *r;
}

CheckOutcome outcome_of(const char* status, std::string detail) {
  CheckOutcome outcome;
  outcome.status = status;
  outcome.detail = std::move(detail);
  return outcome;
}

// Written as a JSON array so that argument borders stay visible: `test` and `a b` give ["test","a
// b"], not three words.
std::string label_of(const std::vector<std::string>& argv) {
  core::json::ordered_json list = core::json::ordered_json::array();
  for (const std::string& arg : argv) list.push_back(arg);
  return core::json::to_compact(list);
}

// Runs the commands in order and stops at the first failure. If the second of three exits with 1,
// codes holds 0 and 1, the third is not started, and the detail shows only the failed command with
// its output.
core::Result<CheckOutcome> run_commands(const CheckRequest& request, const fs::path& runDir) {
  const fs::path stdoutPath = runDir / "check.stdout";
  const fs::path stderrPath = runDir / "check.stderr";
  CheckOutcome outcome;
  std::string lines;
  for (const std::vector<std::string>& argv : request.commands) {
    const std::string label = label_of(argv);
    core::SpawnSpec command;
    command.argv = argv;
    command.cwd = fs::path(request.root);
    // A command that reads its input gets end of file at once instead of waiting for someone to
    // type.
    command.fds.push_back(core::ChildFd::open(0, "/dev/null", O_RDONLY));
    if (request.limitCargoJobs) command.env.push_back({"CARGO_BUILD_JOBS", "2"});
    core::Result<std::string> searchPath = command_search_path();
    QUELT_RETURN_IF_ERROR(searchPath);
    set_search_path(command, std::move(*searchPath));

    // The same two files serve each command and are truncated when it starts, so the tails read
    // below belong to the command that just failed.
    core::Result<CheckRun> run = run_check_command(std::move(command), request.cancelFlag, stdoutPath, stderrPath);
    if (!run) return core::fail(label + "\n" + run.error());
    if (std::holds_alternative<CheckCanceled>(*run)) return outcome_of("canceled", kAcceptanceCanceled);
    const core::ExitStatus& status = std::get<core::ExitStatus>(*run);
    // A command ended by a signal has no exit code; the empty entry keeps codes in step with the
    // commands run.
    outcome.codes.push_back(status.exited ? std::optional<int32_t>(status.code) : std::nullopt);
    if (!status.success()) {
      outcome.status = "failed";
      outcome.detail = label + " → " + status.to_string() + "\n" + read_output_tail(stderrPath) + "\n" +
                       read_output_tail(stdoutPath);
      return outcome;
    }
    if (!lines.empty()) lines += '\n';
    lines += label + " → " + status.to_string();
  }
  outcome.status = "passed";
  outcome.detail = std::move(lines);
  return outcome;
}

}  // namespace

void set_independent_reviewer(IndependentReviewer reviewer) { installed_reviewer().set(std::move(reviewer)); }

core::Result<CheckOutcome> run_independent_review(const CheckRequest& request, const fs::path& runDirectory) {
  // The shared pointer keeps this reviewer alive for the whole call, even if another is installed
  // meanwhile.
  std::shared_ptr<const IndependentReviewer> reviewer = installed_reviewer().get();
  if (!reviewer || !*reviewer) return core::fail(kNotImplemented);
  return (*reviewer)(request, runDirectory);
}

core::Result<std::string> prove_worktree_version(const fs::path& folder) {
  try {
    return delivery::worktree_version_proof(folder);
  } catch (const std::exception& e) {
    return core::fail(e.what());
  }
}

core::Result<CheckOutcome> run_acceptance_checks(const CheckRequest& request) {
  core::Result<std::string> before = prove_worktree_version(request.root);
  QUELT_RETURN_IF_ERROR(before);
  // A review without an accepted revision is stale too: there is no verified content it could
  // refer to.
  if (request.review && (!request.acceptedRevision || *request.acceptedRevision != *before)) {
    return outcome_of("stale", kReviewRevisionDiffers);
  }
  core::Result<core::RunTempDir> runDir = core::create_run_temp_dir(kRunDirLabel);
  QUELT_RETURN_IF_ERROR(runDir);
  core::Result<CheckOutcome> outcome =
      request.review ? run_independent_review(request, runDir->path()) : run_commands(request, runDir->path());
  if (!outcome) return outcome;
  // Only a result that vouches for the content needs the second proof; a failed or canceled one
  // carries no revision.
  if (outcome->status == "passed" || outcome->status == "completed") {
    core::Result<std::string> after = prove_worktree_version(request.root);
    QUELT_RETURN_IF_ERROR(after);
    if (*after != *before) return outcome_of("stale", kChangedDuringCheck);
    outcome->revision = *after;
  } else {
    outcome->revision.reset();
  }
  return outcome;
}

void acceptance_checks_task(CheckRequest request) {
  // An exception that got past this point would skip the write-back, leaving the batch without an
  // outcome and its cancel flag still set.
  core::Result<CheckOutcome> run = [&]() -> core::Result<CheckOutcome> {
    try {
      return run_acceptance_checks(request);
    } catch (const std::exception& e) {
      return core::fail(e.what());
    }
  }();
  CheckOutcome outcome = run ? std::move(*run) : outcome_of("failed", run.error());
  auto engineering = app_registry().try_get<Engineering>();
  if (!engineering) return;
  finish_engineering_check(*engineering, request, std::move(outcome));
}

}  // namespace quelt_lib::engineering::checks
