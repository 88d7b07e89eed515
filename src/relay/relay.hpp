// The two relays that the agent CLIs start for every hook event and every status line: one HTTP
// round trip to the running application, then exit. They run on every event, so this folder uses
// only the parts of core that need no shared library beyond the C and C++ runtimes (args,
// http_client, json, text).
#pragma once

#include <string>
#include <vector>

namespace quelt_lib::relay {

// One hook payload from stdin to /quelt-hook; prints the application's JSON answer, or the
// fallback for the payload's event, with no line break.
void run_hook_relay(const std::vector<std::string>& args);

// One status-line payload from stdin to /quelt-statusline; prints nothing.
void run_statusline_relay(const std::vector<std::string>& args);

}  // namespace quelt_lib::relay
