// The commands of expert presets (experts_*) and sub-agents (agents_*).
#pragma once

namespace quelt_lib::agents {

void install_agents_commands();

}  // namespace quelt_lib::agents
