#include "app/modes.hpp"

#include <filesystem>
#include <string_view>

#include "app/bootstrap.hpp"
#include "core/args.hpp"
#include "core/http_client.hpp"
#include "core/json_rpc.hpp"
#include "core/sqlite.hpp"
#include "core/text.hpp"
#include "hooks/hook_server.hpp"
#include "imagen/mcp_server.hpp"
#include "index/index_rpc.hpp"
#include "relay/app_library.hpp"
#include "relay/modes.hpp"

namespace quelt_lib {

namespace {

using namespace std::chrono_literals;
namespace json = core::json;

constexpr auto kPoolConnectLimit = 600ms;
constexpr auto kPoolIoTimeout = 5s;

std::string project_root(const std::vector<std::string>& args) {
  if (std::optional<std::string> project = core::args::value(args, "--project")) {
    return core::text::from_utf8_lossy(*project);
  }
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return std::string();
  return core::text::from_utf8_lossy(cwd.native());
}

struct PoolTarget {
  uint16_t port;
  std::string token;
};

std::optional<PoolTarget> pool_from_env() {
  std::optional<std::string> port_text = core::args::env_text("QUELT_HOOK_PORT");
  std::optional<std::string> token = core::args::env_text("QUELT_MCP_POOL_TOKEN");
  if (!port_text || !token || core::text::is_blank(*token)) return std::nullopt;
  std::optional<uint64_t> port = core::args::parse_unsigned(*port_text, 65535);
  if (!port || *port == 0) return std::nullopt;
  return PoolTarget{static_cast<uint16_t>(*port), *token};
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The second word of the status line as a number; 500 when there is none.
uint16_t pool_status(std::string_view status_line) {
  size_t i = 0;
  for (int word = 0; word < 2; ++word) {
    while (i < status_line.size() && is_ascii_space(status_line[i])) ++i;
    size_t start = i;
    while (i < status_line.size() && !is_ascii_space(status_line[i])) ++i;
    if (start == i) return 500;
    if (word == 1) {
      std::optional<uint64_t> n = core::args::parse_unsigned(status_line.substr(start, i - start), 65535);
      return n ? static_cast<uint16_t>(*n) : 500;
    }
  }
  return 500;
}

bool fits_header_line(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

int main_body(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (args.empty()) return run(argc, argv);

  const relay::Mode mode = relay::pick_mode(args);
  if (std::optional<int> status = relay::run_relay_mode(mode, args)) return *status;
  if (mode == relay::Mode::Desktop) return run(argc, argv);
  return relay::run_helper([&] {
    switch (mode) {
      case relay::Mode::McpIndex: run_index_mcp_server(args); return 0;
      case relay::Mode::McpImage: imagen::run_image_mcp_server(); return 0;
      case relay::Mode::IndexScan: return index::run_index_scan_cli(args);
      default: return 0;
    }
  });
}

void run_index_mcp_server(const std::vector<std::string>& args) {
  const std::string root = project_root(args);
  const std::optional<PoolTarget> pool = pool_from_env();

  // The local index is opened at the first request that needs it, and only tried once.
  std::optional<core::sqlite::Db> db;
  bool db_tried = false;

  // Requests go on to the pool, so a line is held to the pool's own limit.
  const auto serve = [&](const json::Value& request) -> std::optional<std::string> {
    if (pool) {
      core::Result<std::optional<std::string>> forwarded =
          forward_to_mcp_pool(pool->port, pool->token, root, request);
      if (forwarded) return *forwarded;
    }
    if (!db_tried) {
      db_tried = true;
      core::Result<core::sqlite::Db> opened = index::open_index_db_readonly(index::index_db_path(root));
      if (opened) db.emplace(std::move(*opened));
    }
    std::optional<json::ordered_json> reply =
        index::dispatch_index_rpc(request, db ? &*db : nullptr, root);
    if (!reply) return std::nullopt;
    return json::to_compact(*reply);
  };
  core::json_rpc::serve_lines(stdin, stdout, serve, hooks::kPoolBodyLimit);
}

core::Result<std::optional<std::string>> forward_to_mcp_pool(uint16_t port, const std::string& token,
                                                             const std::string& projectRoot,
                                                             const json::Value& request) {
  // The token is sent as it is; one that would break its header line cannot be sent at all.
  if (!fits_header_line(token)) return core::fail("token cannot be sent in a header");
  json::ordered_json envelope;
  envelope["projectRoot"] = projectRoot;
  envelope["rpc"] = json::to_nlohmann(request);
  const std::string body = json::to_compact(envelope);

  std::string raw_request;
  raw_request.reserve(200 + token.size() + body.size());
  raw_request += "POST /quelt-mcp-pool HTTP/1.1\r\n";
  raw_request += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  raw_request += "Content-Type: application/json\r\n";
  raw_request += "X-QUELT-Mcp-Token: " + token + "\r\n";
  raw_request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  raw_request += "Connection: close\r\n";
  raw_request += "\r\n";
  raw_request += body;

  core::Result<std::string> raw =
      core::http::raw_loopback_exchange(port, raw_request, kPoolConnectLimit, kPoolIoTimeout);
  if (!raw) return core::fail(raw.error());
  const std::string reply = core::text::from_utf8_lossy(*raw);
  const size_t head_end = reply.find("\r\n\r\n");
  if (head_end == std::string::npos) return core::fail("reply without end of headers");
  std::string_view head(reply.data(), head_end);
  const uint16_t status = pool_status(head.substr(0, head.find("\r\n")));
  if (status == 204) return std::optional<std::string>();
  if (status != 200) return core::fail("pool answered " + std::to_string(status));
  std::string_view answer = core::text::trim(std::string_view(reply).substr(head_end + 4));
  if (answer.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(answer));
}

}  // namespace quelt_lib

// The library's entry: the executable ran the relays itself and hands every other mode here.
extern "C" __attribute__((visibility("default"))) int quelt_app_main(int argc, char** argv) {
  return quelt_lib::main_body(argc, argv);
}
