/*
 * Binds the front end's tunnel requests to the functions that do the work. Each handler fetches
 * the shared AppState and TunnelState, reads its arguments by name and passes them on; a change
 * answers with a tunnel status or an error, so the page learns the outcome from the same call.
 * Setting the secret is the one handler with logic of its own, since it must tell clearing, a
 * blank entry and a returned mask apart.
 */
#include "tunnel/commands.hpp"

#include <memory>
#include <mutex>
#include <string>

#include "config/secrets.hpp"
#include "core/text.hpp"
#include "ipc/command_call.hpp"
#include "ipc/command_table.hpp"
#include "state/app_state.hpp"
#include "tunnel/tunnel_state.hpp"
#include "tunnel/tunnel_status.hpp"

namespace quelt_lib::tunnel {

namespace {

// A failure passes its error on; a success becomes JSON through the same conversion that
// tunnel_status uses, so the page can read both alike.
CommandResult answer(const core::Result<TunnelStatus>& status) {
  if (!status) return core::fail(status.error());
  return to_json(*status);
}

CommandResult tunnel_status_command(CommandCall& call) {
  auto app = call.state<AppState>("app");
  auto link = call.state<TunnelState>("state");
  return to_json(tunnel_status_snapshot(*app, *link));
}

CommandResult tunnel_set_master_command(CommandCall& call) {
  auto app = call.state<AppState>("app");
  auto link = call.state<TunnelState>("state");
  const bool enabled = call.arg<bool>("enabled");
  return answer(tunnel_set_master_switch(*app, *link, enabled));
}

CommandResult tunnel_set_secret_command(CommandCall& call) {
  auto app = call.state<AppState>("app");
  auto link = call.state<TunnelState>("state");
  const std::string secret = call.arg<std::string>("secret");
  // Looked at before the blank test below, which would otherwise turn down a clear request whose
  // secret is blank. An absent `clear` counts as false.
  if (call.opt_arg<bool>("clear").value_or(false)) return answer(tunnel_set_secret(*app, *link, ""));
  if (core::text::is_blank(secret)) return core::fail(kSecretBlank);
  std::string stored;
  {
    // The lock covers just the copy and ends with the block, so it is not held across the calls
    // below, which are given the same app.
    std::lock_guard<std::mutex> lock(app->config.mu);
    stored = app->config.value.settings.tunnelSecret;
  }
  // The page brought back the mask it was shown: nothing to change.
  if (core::text::trim(secret) != stored && kept_secret(secret, stored) == stored) return to_json(tunnel_status_snapshot(*app, *link));
  // Trimming served only the comparison above: the text is handed on as it came. A secret equal to
  // the stored one also gets here, because the first half of that test is then false.
  return answer(tunnel_set_secret(*app, *link, secret));
}

CommandResult tunnel_add_command(CommandCall& call) {
  auto app = call.state<AppState>("app");
  auto link = call.state<TunnelState>("state");
  const std::string subdomain = call.arg<std::string>("subdomain");
  const uint16_t localPort = call.arg<uint16_t>("localPort");
  return answer(tunnel_add_mapping(*app, *link, subdomain, localPort));
}

CommandResult tunnel_update_command(CommandCall& call) {
  auto app = call.state<AppState>("app");
  auto link = call.state<TunnelState>("state");
  const std::string id = call.arg<std::string>("id");
  const std::string subdomain = call.arg<std::string>("subdomain");
  const uint16_t localPort = call.arg<uint16_t>("localPort");
  return answer(tunnel_update_mapping(*app, *link, id, subdomain, localPort));
}

CommandResult tunnel_remove_command(CommandCall& call) {
  auto app = call.state<AppState>("app");
  auto link = call.state<TunnelState>("state");
  const std::string id = call.arg<std::string>("id");
  return answer(tunnel_remove_mapping(*app, *link, id));
}

CommandResult tunnel_toggle_command(CommandCall& call) {
  auto app = call.state<AppState>("app");
  auto link = call.state<TunnelState>("state");
  const std::string id = call.arg<std::string>("id");
  const bool enabled = call.arg<bool>("enabled");
  return answer(tunnel_toggle_mapping(*app, *link, id, enabled));
}

}  // namespace

void install_tunnel_commands() {
  install_command_body("tunnel_status", tunnel_status_command);
  install_command_body("tunnel_set_master", tunnel_set_master_command);
  install_command_body("tunnel_set_secret", tunnel_set_secret_command);
  install_command_body("tunnel_add", tunnel_add_command);
  install_command_body("tunnel_update", tunnel_update_command);
  install_command_body("tunnel_remove", tunnel_remove_command);
  install_command_body("tunnel_toggle", tunnel_toggle_command);
}

}  // namespace quelt_lib::tunnel
