#include "index/mcp_server.hpp"

#include <chrono>
#include <cstdio>
#include <string_view>

#include "core/args.hpp"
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

// The value of the head's Content-Length header; nullopt without one, a failure when it is not a
// number.
core::Result<std::optional<uint64_t>> content_length(std::string_view head) {
  size_t at = head.find("\r\n");
  while (at != std::string_view::npos) {
    const size_t start = at + 2;
    const size_t end = head.find("\r\n", start);
    std::string_view line = head.substr(start, end == std::string_view::npos ? head.npos : end - start);
    at = end;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!core::text::ascii_iequals(core::text::trim(line.substr(0, colon)), "content-length")) continue;
    std::optional<uint64_t> n = core::args::parse_unsigned(core::text::trim(line.substr(colon + 1)), UINT64_MAX);
    if (!n) return core::fail("bad Content-Length");
    return std::optional<uint64_t>(*n);
  }
  return std::optional<uint64_t>();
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

  // An answer beyond the cap fails as a whole: a cut reply line is never relayed.
  core::Result<std::string> raw =
      core::http::raw_loopback_exchange(port, raw_request, kPoolConnectLimit, kPoolIoTimeout, kPoolReplyLimit);
  QUELT_RETURN_IF_ERROR(raw);
  const size_t head_end = raw->find("\r\n\r\n");
  if (head_end == std::string::npos) return core::fail("reply without end of headers");
  std::string_view head(raw->data(), head_end);
  std::string_view raw_body = std::string_view(*raw).substr(head_end + 4);
  const uint16_t status = pool_status(head.substr(0, head.find("\r\n")));
  core::Result<std::optional<uint64_t>> length = content_length(head);
  QUELT_RETURN_IF_ERROR(length);
  if (*length && **length != raw_body.size()) return core::fail("reply body shorter or longer than its length");
  if (status == 204) return std::optional<std::string>();
  if (status != 200) return core::fail("pool answered " + std::to_string(status));
  // The pool writes valid UTF-8: the lossy copy is only made when it did not.
  std::string lossy;
  if (!core::text::is_valid_utf8(raw_body)) {
    lossy = core::text::from_utf8_lossy(raw_body);
    raw_body = lossy;
  }
  const std::string answer(core::text::trim(raw_body));
  if (answer.empty()) return std::optional<std::string>();
  return std::optional<std::string>(answer);
}

}  // namespace quelt_lib::index
