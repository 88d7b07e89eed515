// The seven tunnel commands of the front end.
#pragma once

namespace quelt_lib::tunnel {

// tunnel_set_secret refuses a blank secret: clearing is its own request (`clear`: true).
inline constexpr const char* kSecretBlank = "请输入中继密钥；要清除已保存的密钥，请使用「清除密钥」";

void install_tunnel_commands();

}  // namespace quelt_lib::tunnel
