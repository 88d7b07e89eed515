#include "index/mcp_server.hpp"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string_view>

#include "core/http_client.hpp"
#include "core/json_rpc.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "index/index_connection.hpp"
#include "index/index_rpc.hpp"
#include "index/mcp_pool.hpp"
#include "index/index_tools.hpp"

namespace quelt_lib::index {

namespace {

using namespace std::chrono_literals;
namespace json = core::json;

constexpr auto kPoolConnectLimit = 600ms;
constexpr auto kPoolIoTimeout = 5s;
// The longest pool answer read: its body limit and room for the head.
constexpr size_t kPoolReplyLimit = mcp_pool::kPoolBodyLimit + 4096;

bool fits_header_line(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// A tools/call of a delivery tool: it must run with this process's terminal identity.
bool is_local_only(const json::Value& message) {
  const std::string* method = json::string_member(message, "method");
  if (!method || *method != "tools/call") return false;
  const json::Value* params = json::object_member(message, "params");
  const std::string* name = params ? json::string_member(*params, "name") : nullptr;
  return name && is_delivery_tool(*name);
}

}  // namespace

int run_index_mcp_stdio(const std::string& projectRoot, const std::optional<PoolSettings>& pool) {
  // The local index is opened at the first message answered here, and only tried once.
  std::optional<IndexConnection> index;
  bool index_tried = false;

  const auto serve = [&](const json::Value& message) -> std::optional<std::string> {
    if (pool && !is_local_only(message)) {
      core::Result<std::optional<std::string>> forwarded =
          forward_to_mcp_pool(pool->port, pool->token, projectRoot, message);
      if (forwarded) return *forwarded;
    }
    if (!index_tried) {
      index_tried = true;
      core::Result<IndexConnection> opened = IndexConnection::open_project(projectRoot);
      if (opened) index.emplace(std::move(*opened));
    }
    std::optional<json::ordered_json> reply = dispatch_index_rpc(message, index ? &*index : nullptr, projectRoot);
    if (!reply) return std::nullopt;
    return json::to_compact(*reply);
  };
  if (core::json_rpc::serve_lines(stdin, stdout, serve, mcp_pool::kPoolBodyLimit) == core::json_rpc::ServeEnd::InputEnded) {
    return 0;
  }
  core::log_line("quelt --mcp-index: stopped: a line of standard input is not valid UTF-8");
  return 1;
}

core::Result<std::optional<std::string>> forward_to_mcp_pool(uint16_t port, const std::string& token,
                                                             const std::string& projectRoot,
                                                             const json::Value& request) {
  // The token is sent as it is; one that would break its header line cannot be sent at all.
  if (!fits_header_line(token)) return core::fail("token cannot be sent in a header");
  core::http::Request call;
  call.method = "POST";
  call.target = "/quelt-mcp-pool";
  call.headers = {{"Content-Type", "application/json"}, {"X-QUELT-Mcp-Token", token}};
  // {"projectRoot":…,"rpc":…}, written into the body as it goes rather than built as one object.
  call.body = "{\"projectRoot\":";
  json::append_compact_string(call.body, projectRoot);
  call.body += ",\"rpc\":";
  call.body += json::to_compact(json::to_nlohmann(request));
  call.body += '}';

  // One connection for the process's calls, kept open between them: a call then costs what the
  // pooled query costs, not a connection and a thread each.
  static std::mutex mu;
  static auto* link = new core::http::KeptLoopbackConnection;
  core::Result<core::http::Response> reply = [&] {
    std::lock_guard<std::mutex> lock(mu);
    // An answer beyond the cap fails as a whole: a cut reply line is never relayed.
    return link->request(port, call, kPoolConnectLimit + kPoolIoTimeout, kPoolReplyLimit);
  }();
  QUELT_RETURN_IF_ERROR(reply);
  if (reply->status == 204) return std::optional<std::string>();
  if (reply->status != 200) return core::fail("pool answered " + std::to_string(reply->status));
  std::string& body = reply->body;
  // The pool writes valid UTF-8: the lossy copy is only made when it did not.
  if (!core::text::is_valid_utf8(body)) body = core::text::from_utf8_lossy(body);
  // A JSON answer starts and ends with a bracket: trimming it would read every character for nothing.
  const auto bracket = [](char c) { return c == '{' || c == '}' || c == '[' || c == ']'; };
  if (body.empty() || !bracket(body.front()) || !bracket(body.back())) body = std::string(core::text::trim(body));
  if (body.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(body));
}

}  // namespace quelt_lib::index
