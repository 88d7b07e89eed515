/*
 * Connects the rule page's commands to the library, the rule files and AGENTS.md. Each body reads
 * its arguments by name, calls one function of those modules and turns the result into a command
 * answer. Library commands need the application state and answer with the whole configuration
 * after saving it; the file commands work from a project path, and injecting a rule is the one
 * that uses both. The bodies are private to this unit and are reached through the names bound in
 * install_rules_commands.
 */
#include "rules/rules_commands.hpp"

#include <memory>
#include <string>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "ipc/command_table.hpp"
#include "rules/agents_md.hpp"
#include "rules/rule_files.hpp"
#include "rules/rule_library.hpp"
#include "state/app_state.hpp"

namespace quelt_lib::rules {

namespace {

using core::json::ordered_json;

// Passes an error on unchanged and wraps a value as JSON, so text arrives as a JSON string.
template <class T>
CommandResult text_answer(const core::Result<T>& r) {
  QUELT_RETURN_IF_ERROR(r);
  return ordered_json(*r);
}

CommandResult save_rule_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  RuleItem item = call.arg_with("item", &read_rule);
  // A nameless rule cannot be told apart in the list nor injected under a file name of its own.
  if (core::text::is_blank(item.name)) return core::fail(kRuleNameBlank);
  // change_library calls the lambda once, before it returns, so capturing by reference and moving
  // the item out are both sound here. The time is read under the lock, which keeps the stamps in
  // the order of the saves.
  return change_library(*state, [&](Config& c) { library_save_rule(c, std::move(item), core::now_ms()); });
}

CommandResult delete_rule_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  const std::string id = call.arg<std::string>("id");
  // An id that matches nothing removes nothing, yet the configuration is still saved and answered.
  return change_library(*state, [&](Config& c) { library_delete_rule(c, id); });
}

CommandResult save_rule_category_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  Category category = call.arg_with("category", &read_category);
  return change_library(*state, [&](Config& c) { library_save_category(c, std::move(category)); });
}

CommandResult delete_rule_category_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  const std::string id = call.arg<std::string>("id");
  // The answer also shows the rules that lost this category, as both changes happen under one
  // lock.
  return change_library(*state, [&](Config& c) { library_delete_category(c, id); });
}

CommandResult list_injected_rules_command(CommandCall& call) {
  const std::string projectPath = call.arg<std::string>("projectPath");
  // Read from disk on every call, so files edited outside the application show up too.
  return core::json::array_of(list_injected_rules(projectPath), [](const InjectedRule& r) { return to_json(r); });
}

CommandResult read_injected_rule_command(CommandCall& call) {
  const std::string projectPath = call.arg<std::string>("projectPath");
  const std::string slug = call.arg<std::string>("slug");
  // A rule without a file answers an empty string, not an error.
  return text_answer(read_injected_rule(projectPath, slug));
}

CommandResult inject_rule_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  const std::string projectPath = call.arg<std::string>("projectPath");
  const std::string ruleId = call.arg<std::string>("ruleId");
  // Works on a copy, so the configuration is not locked while files are written.
  std::optional<RuleItem> rule = find_library_rule(*state, ruleId);
  if (!rule) return core::fail("规则不存在");
  // Answers the slug, which the other file commands take to name this rule.
  return text_answer(inject_rule_file(projectPath, *rule));
}

CommandResult set_rule_enabled_command(CommandCall& call) {
  const std::string projectPath = call.arg<std::string>("projectPath");
  const std::string slug = call.arg<std::string>("slug");
  const bool enabled = call.arg<bool>("enabled");
  // Also succeeds when there is no file to move.
  return from_status(set_rule_enabled(projectPath, slug, enabled));
}

CommandResult remove_injected_rule_command(CommandCall& call) {
  const std::string projectPath = call.arg<std::string>("projectPath");
  const std::string slug = call.arg<std::string>("slug");
  return from_status(remove_injected_rule(projectPath, slug));
}

CommandResult rule_slug_command(CommandCall& call) {
  const std::string name = call.arg<std::string>("name");
  // The function inject_rule_file names its file with, so the answer matches the name an injection
  // would use.
  return ordered_json(rule_slug_of(name));
}

CommandResult read_agentsmd_command(CommandCall& call) {
  const std::string projectPath = call.arg<std::string>("projectPath");
  // A project without the file answers an empty string; an unreadable one answers an error.
  return text_answer(read_agentsmd(projectPath));
}

CommandResult write_agentsmd_command(CommandCall& call) {
  const std::string projectPath = call.arg<std::string>("projectPath");
  const std::string content = call.arg<std::string>("content");
  return from_status(write_agentsmd(projectPath, content));
}

}  // namespace

// The names are what callers send, so renaming one here breaks its callers even though the code
// still compiles.
void install_rules_commands() {
  install_command_body("save_rule", save_rule_command);
  install_command_body("delete_rule", delete_rule_command);
  install_command_body("save_rule_category", save_rule_category_command);
  install_command_body("delete_rule_category", delete_rule_category_command);
  install_command_body("list_injected_rules", list_injected_rules_command);
  install_command_body("read_injected_rule", read_injected_rule_command);
  install_command_body("inject_rule", inject_rule_command);
  install_command_body("set_rule_enabled", set_rule_enabled_command);
  install_command_body("remove_injected_rule", remove_injected_rule_command);
  install_command_body("rule_slug", rule_slug_command);
  install_command_body("read_agentsmd", read_agentsmd_command);
  install_command_body("write_agentsmd", write_agentsmd_command);
}

}  // namespace quelt_lib::rules
