// The evolution commands: evolution_rollback_version, evolution_l2_promote, evolution_analyze,
// evolution_apply_proposal, evolution_dismiss_proposal, evolution_overview, evolution_l2_evaluate
// and evolution_sidecar_status.
#pragma once

namespace quelt_lib::evolution {

void install_evolution_commands();

}  // namespace quelt_lib::evolution
