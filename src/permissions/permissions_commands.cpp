// The permission page's two commands, both tasks on the shared runtime.
#include <string>
#include <vector>

#include "ipc/command_table.hpp"
#include "permissions/permissions.hpp"

namespace quelt_lib::permissions {

namespace {

// Takes no arguments. A failed load is returned as the error, so to_json runs on a real value
// only.
CommandResult permissions_get_command(CommandCall&) {
  core::Result<AgentPermissions> p = permissions_get();
  QUELT_RETURN_IF_ERROR(p);
  return to_json(*p);
}

// The reply is built from what permissions_save returns, not from the three lists received, so the
// caller sees what that function made of them.
CommandResult permissions_save_command(CommandCall& call) {
  const auto deny = call.arg<std::vector<std::string>>("deny");
  const auto ask = call.arg<std::vector<std::string>>("ask");
  const auto allow = call.arg<std::vector<std::string>>("allow");
  core::Result<AgentPermissions> p = permissions_save(deny, ask, allow);
  QUELT_RETURN_IF_ERROR(p);
  return to_json(*p);
}

}  // namespace

void install_permissions_commands() {
  install_command_body("permissions_get", permissions_get_command);
  install_command_body("permissions_save", permissions_save_command);
}

}  // namespace quelt_lib::permissions
