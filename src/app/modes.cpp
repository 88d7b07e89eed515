/*
 * Chooses what the process does from its arguments: a relay, the desktop application, one of two
 * MCP servers or an index scan. main_body tries the relay modes first, then the desktop, and runs
 * whatever is left inside relay::run_helper. The index server also gets a project root and, when
 * the environment supplies one, the address of the in-app pool.
 */
#include "app/modes.hpp"

#include <filesystem>
#include <string_view>

#include "app/bootstrap.hpp"
#include "core/args.hpp"
#include "core/text.hpp"
#include "engineering/memory_tools.hpp"
#include "imagen/mcp_server.hpp"
#include "index/index_rpc.hpp"
#include "index/mcp_server.hpp"
#include "relay/app_library.hpp"
#include "relay/modes.hpp"

namespace quelt_lib {

namespace {

// The --project value wins over the working folder. When neither can be had the result is an empty
// string, not an error. Bytes that are not UTF-8 are converted lossily.
std::string project_root(const std::vector<std::string>& args) {
  if (std::optional<std::string> project = core::args::value(args, "--project")) {
    return core::text::from_utf8_lossy(*project);
  }
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return std::string();
  return core::text::from_utf8_lossy(cwd.native());
}

// Both variables must be present and usable, otherwise the server runs without a pool. A blank
// token, a port that does not parse, port 0 or a port above 65535 such as 70000 all give nullopt.
// That limit is also what lets the port fit the uint16_t cast.
std::optional<index::PoolSettings> pool_from_env() {
  std::optional<std::string> port_text = core::args::env_text("QUELT_HOOK_PORT");
  std::optional<std::string> token = core::args::env_text("QUELT_MCP_POOL_TOKEN");
  if (!port_text || !token || core::text::is_blank(*token)) return std::nullopt;
  std::optional<uint64_t> port = core::args::parse_unsigned(*port_text, 65535);
  if (!port || *port == 0) return std::nullopt;
  return index::PoolSettings{static_cast<uint16_t>(*port), *token};
}

}  // namespace

int main_body(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (args.empty()) return run(argc, argv);

  const relay::Mode mode = relay::pick_mode(args);
  // An empty result means that the mode is not a relay, and the choice goes on below.
  if (std::optional<int> status = relay::run_relay_mode(mode, args)) return *status;
  if (mode == relay::Mode::Desktop) return run(argc, argv);
  return relay::run_helper([&] {
    switch (mode) {
      case relay::Mode::McpIndex: return run_index_mcp_server(args);
      case relay::Mode::McpImage: imagen::run_image_mcp_server(); return 0;
      case relay::Mode::IndexScan: return index::run_index_scan_cli(args);
      default: return 0;
    }
  });
}

int run_index_mcp_server(const std::vector<std::string>& args) {
  // The memory tools answer here too when the pool cannot be reached.
  engineering::install_engineering_tools();
  return index::run_index_mcp_stdio(project_root(args), pool_from_env());
}

}  // namespace quelt_lib

// The library's entry: the executable ran the relays itself and hands every other mode here.
extern "C" __attribute__((visibility("default"))) int quelt_app_main(int argc, char** argv) {
  return quelt_lib::main_body(argc, argv);
}
