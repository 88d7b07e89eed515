// The mode that an argument list asks for, and how the helper modes run. The executable and the
// application library's entry both choose through here, so that they agree.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quelt_lib::relay {

enum class Mode { HookRelay, StatuslineRelay, McpIndex, McpImage, IndexScan, Desktop };

// The first of --hook-relay, --statusline-relay, --mcp-index, --mcp-image, --index-scan (in that
// order of precedence) anywhere in the whole argument list, program path included; else Desktop.
Mode pick_mode(const std::vector<std::string>& args);

// Runs the body of a helper mode (every mode but the desktop): a reader that went away does not
// kill it with SIGPIPE (main ignores it for every mode; this covers entering through the
// application library's entry alone), and an exception (out of memory and the like) ends it with status 0, since
// the helpers never report on stderr or in their status.
int run_helper(const std::function<int()>& body);

// The status of a relay mode, run here; nullopt for every other mode.
std::optional<int> run_relay_mode(Mode mode, const std::vector<std::string>& args);

}  // namespace quelt_lib::relay
