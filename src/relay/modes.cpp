/*
 * Maps the argument list to a mode and runs the two relay modes in place, under a wrapper that
 * turns exceptions into exit status 0.
 */
#include "relay/modes.hpp"

#include <csignal>

#include "core/args.hpp"
#include "relay/relay.hpp"

namespace quelt_lib::relay {

Mode pick_mode(const std::vector<std::string>& args) {
  // The order of the tests is the precedence: with both --mcp-index and --hook-relay present, the
  // hook relay wins wherever they stand.
  if (core::args::has(args, "--hook-relay")) return Mode::HookRelay;
  if (core::args::has(args, "--statusline-relay")) return Mode::StatuslineRelay;
  if (core::args::has(args, "--mcp-index")) return Mode::McpIndex;
  if (core::args::has(args, "--mcp-image")) return Mode::McpImage;
  if (core::args::has(args, "--index-scan")) return Mode::IndexScan;
  return Mode::Desktop;
}

int run_helper(const std::function<int()>& body) {
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return body();
  } catch (...) {
    return 0;
  }
}

std::optional<int> run_relay_mode(Mode mode, const std::vector<std::string>& args) {
  switch (mode) {
    case Mode::HookRelay:
      return run_helper([&] {
        run_hook_relay(args);
        return 0;
      });
    case Mode::StatuslineRelay:
      return run_helper([&] {
        run_statusline_relay(args);
        return 0;
      });
    default:
      // No status means that nothing ran and the caller still has to handle the mode.
      return std::nullopt;
  }
}

}  // namespace quelt_lib::relay
