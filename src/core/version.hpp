// The application's version, as the window, the agents' MCP servers and the package report it.
#pragma once

namespace quelt_lib::core {

inline constexpr const char* kAppVersion = "1.3.18";

}  // namespace quelt_lib::core
