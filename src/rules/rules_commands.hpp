// The rule library's, the project rules' and AGENTS.md's commands.
#pragma once

namespace quelt_lib::rules {

// save_rule, delete_rule, save_rule_category, delete_rule_category, list_injected_rules,
// read_injected_rule, inject_rule, set_rule_enabled, remove_injected_rule, rule_slug,
// read_agentsmd and write_agentsmd.
void install_rules_commands();

}  // namespace quelt_lib::rules
