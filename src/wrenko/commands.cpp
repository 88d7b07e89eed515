/*
 * Bodies of the model commands and their registration by name. Each body reads its input from the
 * call or the shared settings, hands the work to the gateway client or the model list, and returns
 * either that step's error or the result as JSON.
 */
#include <mutex>
#include <optional>
#include <string>

#include "ipc/command_table.hpp"
#include "state/app_state.hpp"
#include "wrenko/gateway.hpp"
#include "wrenko/model_list.hpp"

namespace quelt_lib::wrenko {

using core::json::ordered_json;

namespace {

ordered_json model_json(const WrenkoModel& m) {
  ordered_json entry;
  entry["id"] = m.id;
  entry["displayName"] = m.displayName;
  entry["ownedBy"] = m.ownedBy;
  entry["efforts"] = m.efforts;
  return entry;
}

CommandResult wrenko_models_body(CommandCall& call) {
  auto baseUrl = call.arg<std::string>("baseUrl");
  auto models = fetch_gateway_models(baseUrl);
  QUELT_RETURN_IF_ERROR(models);
  return core::json::array_of(*models, model_json);
}

CommandResult wrenko_probe_body(CommandCall& call) {
  auto baseUrl = call.arg<std::string>("baseUrl");
  auto version = probe_gateway(baseUrl);
  QUELT_RETURN_IF_ERROR(version);
  return ordered_json(*version);
}

CommandResult list_models_body(CommandCall& call) {
  auto state = call.state<AppState>("state");
  // Settings are copied out under the config lock and the lock is released before `list_models`,
  // which may wait on the network; holding it would block other users of the config for that long.
  // `base` stays empty when the gateway is disabled, which leaves its catalogue out.
  std::string agyPath;
  std::optional<std::string> base;
  {
    std::lock_guard lock(state->config.mu);
    const Settings& s = state->config.value.settings;
    agyPath = s.agyPath;
    if (s.wrenko.enabled) base = gateway_base_url(s.wrenko.baseUrl);
  }
  auto models = list_models(agyPath, base);
  QUELT_RETURN_IF_ERROR(models);
  return model_entries_json(*models);
}

}  // namespace

void install_wrenko_commands() {
  install_command_body("wrenko_models", &wrenko_models_body);
  install_command_body("wrenko_probe", &wrenko_probe_body);
  install_command_body("list_models", &list_models_body);
}

}  // namespace quelt_lib::wrenko
