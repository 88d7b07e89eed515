// The seven tunnel commands of the front end.
#pragma once

namespace quelt_lib::tunnel {

void install_tunnel_commands();

}  // namespace quelt_lib::tunnel
