// The relays run here, with the C and C++ runtimes alone: they start for every hook event of
// every agent. Every other mode is in the application library, loaded only for those modes.
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "relay/app_library.hpp"
#include "relay/modes.hpp"

int main(int argc, char** argv) {
  using namespace quelt_lib::relay;
  // Before anything runs, in every mode: a write to a pipe or socket whose reader went away must
  // fail with EPIPE where it happens, not end the whole process.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv, argv + argc);
  if (std::optional<int> status = run_relay_mode(pick_mode(args), args)) return *status;
  return run_app_library(argc, argv);
}
