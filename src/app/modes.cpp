#include "app/modes.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string_view>

#include "app/bootstrap.hpp"
#include "core/args.hpp"
#include "core/http_client.hpp"
#include "core/json_rpc.hpp"
#include "core/sqlite.hpp"
#include "core/text.hpp"
#include "imagen/mcp_server.hpp"
#include "index/index_rpc.hpp"

namespace quelt_lib {

namespace {

using namespace std::chrono_literals;
namespace json = core::json;

constexpr uint16_t kDefaultHookPort = 45913;
// The agent CLI waits on the relay for every hook event: past this the fallback is printed.
constexpr auto kRelayLimit = 800ms;
constexpr auto kPoolConnectLimit = 600ms;
constexpr auto kPoolIoTimeout = 5s;

constexpr std::string_view kStopAnswer = R"({"decision":"stop"})";
constexpr std::string_view kAllowAnswer = R"({"decision":"allow"})";
constexpr std::string_view kEmptyAnswer = "{}";

uint16_t port_option(const std::vector<std::string>& args) {
  std::optional<std::string> text = core::args::value(args, "--port");
  if (!text) return kDefaultHookPort;
  std::optional<uint64_t> port = core::args::parse_unsigned(*text, 65535);
  return port ? static_cast<uint16_t>(*port) : kDefaultHookPort;
}

uint64_t u64_or_zero(const std::optional<std::string>& text) {
  if (!text) return 0;
  return core::args::parse_unsigned(*text, std::numeric_limits<uint64_t>::max()).value_or(0);
}

struct StdinBytes {
  std::string bytes;
  bool read_error = false;
};

StdinBytes read_stdin() {
  StdinBytes in;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n > 0) {
      in.bytes.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    in.read_error = true;
    break;
  }
  return in;
}

// Write errors are ignored: the reader may be gone, and there is no one left to tell.
void write_stdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string_view hook_fallback(std::string_view payload) {
  json::ParseOptions options;
  options.track_positions = false;
  core::Result<json::Value> parsed = json::parse(payload, options);
  if (!parsed || !parsed->is_object()) return kEmptyAnswer;
  const json::Value* event = parsed->find("hookEventName");
  if (event == nullptr || !event->is_string()) return kEmptyAnswer;
  if (event->str() == "Stop") return kStopAnswer;
  if (event->str() == "PreToolUse") return kAllowAnswer;
  return kEmptyAnswer;
}

// The application's answer when it is one JSON document from a successful request.
std::optional<std::string> usable_hook_answer(const core::Result<core::http::Response>& reply) {
  if (!reply || reply->status >= 400) return std::nullopt;
  const std::string& body = reply->body;
  if (!core::text::is_valid_utf8(body)) return std::nullopt;
  json::ParseOptions options;
  options.track_positions = false;
  if (!json::parse(body, options)) return std::nullopt;
  return body;
}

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

  enum class Mode { HookRelay, StatuslineRelay, McpIndex, McpImage, IndexScan, Desktop };
  Mode mode = Mode::Desktop;
  if (core::args::has(args, "--hook-relay")) mode = Mode::HookRelay;
  else if (core::args::has(args, "--statusline-relay")) mode = Mode::StatuslineRelay;
  else if (core::args::has(args, "--mcp-index")) mode = Mode::McpIndex;
  else if (core::args::has(args, "--mcp-image")) mode = Mode::McpImage;
  else if (core::args::has(args, "--index-scan")) mode = Mode::IndexScan;
  if (mode == Mode::Desktop) return run(argc, argv);

  // A reader that went away must not kill a helper with a signal: its status stays 0.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    switch (mode) {
      case Mode::HookRelay: run_hook_relay(args); return 0;
      case Mode::StatuslineRelay: run_statusline_relay(args); return 0;
      case Mode::McpIndex: run_index_mcp_server(args); return 0;
      case Mode::McpImage: imagen::run_image_mcp_server(); return 0;
      case Mode::IndexScan: return index::run_index_scan_cli(args);
      case Mode::Desktop: break;
    }
  } catch (...) {
    // Out of memory and the like: the helpers never report on stderr or in their status.
  }
  return 0;
}

void run_hook_relay(const std::vector<std::string>& args) {
  const uint16_t port = port_option(args);
  StdinBytes in = read_stdin();
  std::string payload = core::text::is_valid_utf8(in.bytes) ? std::move(in.bytes) : std::string();
  const std::string_view fallback = hook_fallback(payload);

  std::optional<std::string> answer;
  try {
    std::string tab = core::args::env_text("QUELT_TAB_ID").value_or("");
    uint64_t gen = u64_or_zero(core::args::env_text("QUELT_PTY_GEN"));
    std::string query;
    if (!tab.empty()) query = "tab=" + core::http::encode_query_value(tab);
    if (gen != 0) query += (query.empty() ? "gen=" : "&gen=") + std::to_string(gen);

    core::http::Request request;
    request.method = "POST";
    request.target = query.empty() ? "/quelt-hook" : "/quelt-hook?" + query;
    request.headers = {
        {"Content-Type", "application/json"},
        {"X-QUELT-Hook-Token", core::args::env_text("QUELT_ENGINEERING_HOOK_TOKEN").value_or("")},
    };
    request.body = std::move(payload);
    answer = usable_hook_answer(core::http::loopback_request(port, request, kRelayLimit));
  } catch (...) {
    answer.reset();
  }
  write_stdout(answer ? std::string_view(*answer) : fallback);
}

void run_statusline_relay(const std::vector<std::string>& args) {
  const uint16_t port = port_option(args);
  const std::string tab = core::args::value(args, "--tab").value_or("");
  const uint64_t gen = u64_or_zero(core::args::value(args, "--gen"));
  StdinBytes in = read_stdin();
  if (in.read_error || !core::text::is_valid_utf8(in.bytes) || core::text::is_blank(in.bytes)) return;

  core::http::Request request;
  request.method = "POST";
  request.target = "/quelt-statusline?tab=" + core::http::encode_query_value(tab);
  if (gen != 0) request.target += "&gen=" + std::to_string(gen);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = std::move(in.bytes);
  (void)core::http::loopback_request(port, request, kRelayLimit);
}

void run_index_mcp_server(const std::vector<std::string>& args) {
  const std::string root = project_root(args);
  const std::optional<PoolTarget> pool = pool_from_env();

  // The local index is opened at the first request that needs it, and only tried once.
  std::optional<core::sqlite::Db> db;
  bool db_tried = false;

  core::json_rpc::serve_lines(stdin, stdout, [&](const json::Value& request) -> std::optional<std::string> {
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
  });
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
