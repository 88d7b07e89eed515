/*
 * Connects the evolution command names to handlers over the asset store, the analysis, the
 * evaluation and the sidecar probe. A handler pulls its arguments out of the CommandCall by name,
 * makes one call into those modules and hands back JSON or that call's error. No evolution state
 * is kept here: AppState comes from the call. Nothing is reachable until
 * install_evolution_commands has run.
 */
#include "evolution/commands.hpp"

#include <string>

#include "evolution/asset_store.hpp"
#include "evolution/l1_analysis.hpp"
#include "evolution/l2_evaluate.hpp"
#include "evolution/overview.hpp"
#include "evolution/sidecar/sidecar.hpp"
#include "ipc/command_call.hpp"
#include "ipc/command_table.hpp"

namespace quelt_lib::evolution {

namespace {

// Shared by rollback, promote and apply, which all answer with the version they recorded. The
// error has to leave first, because the dereference below needs a result that holds a value.
CommandResult version_answer(const core::Result<AssetVersion>& version) {
  QUELT_RETURN_IF_ERROR(version);
  return asset_version_json(*version);
}

CommandResult rollback_command(CommandCall& call) {
  const auto state = call.state<AppState>("state");
  const std::string projectPath = call.arg<std::string>("projectPath");
  const std::string versionId = call.arg<std::string>("versionId");
  return version_answer(evolution_rollback_version(*state, projectPath, versionId));
}

CommandResult promote_command(CommandCall& call) {
  const auto state = call.state<AppState>("state");
  const std::string projectPath = call.arg<std::string>("projectPath");
  const std::string targetAsset = call.arg<std::string>("targetAsset");
  const std::string proposedContent = call.arg<std::string>("proposedContent");
  const std::string note = call.arg<std::string>("note");
  return version_answer(evolution_l2_promote(*state, projectPath, targetAsset, proposedContent, note));
}

CommandResult analyze_command(CommandCall& call) {
  const auto state = call.state<AppState>("state");
  core::Result<size_t> created = evolution_analyze(*state, call.arg<std::string>("projectPath"));
  QUELT_RETURN_IF_ERROR(created);
  // The answer is a bare number of new proposals. 0 is a success: no group was large enough, or
  // there is no review store yet.
  return core::json::ordered_json(*created);
}

CommandResult apply_command(CommandCall& call) {
  const auto state = call.state<AppState>("state");
  const std::string projectPath = call.arg<std::string>("projectPath");
  const std::string proposalId = call.arg<std::string>("proposalId");
  return version_answer(evolution_apply_proposal(*state, projectPath, proposalId));
}

CommandResult dismiss_command(CommandCall& call) {
  const auto state = call.state<AppState>("state");
  const std::string projectPath = call.arg<std::string>("projectPath");
  const std::string proposalId = call.arg<std::string>("proposalId");
  // Dismissing yields only a status, so there is no version to send back.
  return from_status(evolution_dismiss_proposal(*state, projectPath, proposalId));
}

CommandResult overview_command(CommandCall& call) {
  const auto state = call.state<AppState>("state");
  return evolution_metrics(*state, call.arg<std::string>("projectPath"));
}

CommandResult evaluate_command(CommandCall& call) {
  const auto state = call.state<AppState>("state");
  const std::string projectPath = call.arg<std::string>("projectPath");
  // read_l2_job_request turns the raw argument into the job, so changes to the request's shape
  // belong there.
  const L2JobRequest request = call.arg_with("request", read_l2_job_request);
  return evolution_l2_evaluate(*state, projectPath, request);
}

CommandResult sidecar_status_command(CommandCall&) {
  return sidecar::sidecar_status_json(sidecar::probe_python_sidecar());
}

}  // namespace

// The strings are the names callers use, and they need not equal the function behind them:
// evolution_overview runs evolution_metrics.
void install_evolution_commands() {
  install_command_body("evolution_rollback_version", rollback_command);
  install_command_body("evolution_l2_promote", promote_command);
  install_command_body("evolution_analyze", analyze_command);
  install_command_body("evolution_apply_proposal", apply_command);
  install_command_body("evolution_dismiss_proposal", dismiss_command);
  install_command_body("evolution_overview", overview_command);
  install_command_body("evolution_l2_evaluate", evaluate_command);
  install_command_body("evolution_sidecar_status", sidecar_status_command);
}

}  // namespace quelt_lib::evolution
