#include "pty/model_relay.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <memory>

#include "core/text.hpp"
#include "core/thread.hpp"
#include "wrenko/http.hpp"

namespace quelt_lib::pty {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr uint64_t kMaxRequestBody = 256ull << 20;
constexpr int kAgentIoTimeoutS = 60;  // a client that connects and then says nothing

// `acceptor` is built on `io`, so `io` has to stay declared first. The strings are set before the
// thread starts and just read afterwards, so they need no lock.
struct Relay {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::shared_ptr<std::atomic<bool>> stop;
  std::string searchModel;
  std::string baseUrl;
};

// The parser has already undone chunking and substitution can change the body's length, so the old
// framing headers would be wrong. Accept-Encoding goes because forward copies back just
// Content-Type: a compressed reply would reach the agent without its Content-Encoding.
bool dropped_header(std::string_view name) {
  const std::string lower = core::text::ascii_lower(name);
  return lower == "host" || lower == "connection" || lower == "content-length" || lower == "accept-encoding" ||
         lower == "transfer-encoding";
}

// Asio does not open its sockets close-on-exec; our spawners close stray descriptors too.
void set_cloexec(int fd) { fcntl(fd, F_SETFD, FD_CLOEXEC); }

void set_io_timeouts(int fd) {
  timeval tv{};
  tv.tv_sec = kAgentIoTimeoutS;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

http::response<http::string_body> plain(unsigned status, std::string body) {
  http::response<http::string_body> res;
  res.result(status);
  res.set(http::field::content_type, "text/plain; charset=UTF-8");
  res.body() = std::move(body);
  return res;
}

// The upstream reply is read whole before any of it goes to the agent. A failed exchange becomes
// 502 with the reason; a status of 400 or more keeps its number but loses its body, so 429 arrives
// with "upstream error: 429".
http::response<http::string_body> forward(const Relay& relay, const http::request<http::string_body>& req) {
  wrenko::HttpExchange up;
  up.method = std::string(req.method_string());
  up.url = relay.baseUrl + core::text::replace_all(req.target(), SEARCH_MODEL_NAME, relay.searchModel);
  for (const auto& field : req) {
    if (dropped_header(field.name_string())) continue;
    up.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  if (!req.body().empty()) up.body = substitute_search_model(req.body(), relay.searchModel);

  const wrenko::HttpLimits limits{std::chrono::seconds(UPSTREAM_CONNECT_TIMEOUT_S),
                                  std::chrono::seconds(UPSTREAM_READ_TIMEOUT_S)};
  auto reply = wrenko::http_send(up, limits);
  if (!reply.ok()) return plain(502, reply.error());
  if (reply->status >= 400) {
    return plain(static_cast<unsigned>(reply->status), "upstream error: " + std::to_string(reply->status));
  }
  http::response<http::string_body> res;
  res.result(static_cast<unsigned>(reply->status));
  if (const std::string* type = reply->header("Content-Type")) res.set(http::field::content_type, *type);
  res.body() = std::move(reply->body);
  return res;
}

void serve_one(const Relay& relay, tcp::socket socket) {
  set_cloexec(socket.native_handle());
  set_io_timeouts(socket.native_handle());
  boost::beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  // Beast's default limit for a request body is 1 MiB; without this line larger requests would
  // fail in the read.
  parser.body_limit(kMaxRequestBody);
  boost::system::error_code ec;
  http::read(socket, buffer, parser, ec);
  if (ec) return;  // not a request we can forward; the agent sees the connection close
  http::response<http::string_body> res = forward(relay, parser.get());
  res.version(11);
  res.keep_alive(false);
  // Sets Content-Length from the finished body, so it has to come after forward and before the
  // write.
  res.prepare_payload();
  http::write(socket, res, ec);  // an agent that went away is no concern of ours
  socket.shutdown(tcp::socket::shutdown_both, ec);
}

// Waits in poll with a time limit because a blocking accept would not notice `stop`. The flag is
// checked between connections, so a request in progress is finished first.
void run_session_model_relay(std::shared_ptr<Relay> relay) {
  while (!relay->stop->load()) {
    pollfd pfd{relay->acceptor.native_handle(), POLLIN, 0};
    int n = poll(&pfd, 1, RELAY_POLL_MS);
    if (n == 0) continue;
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    boost::system::error_code ec;
    tcp::socket socket = relay->acceptor.accept(ec);
    if (ec) break;
    serve_one(*relay, std::move(socket));
  }
  boost::system::error_code ignored;
  relay->acceptor.close(ignored);
}

}  // namespace

// Falls back to the first model when the preferred one is not listed. A repeated gateway prefix is
// stripped completely: with prefix P, PPx gives x.
std::optional<std::string> choose_search_model(const std::vector<wrenko::WrenkoModel>& catalogue) {
  if (catalogue.empty()) return std::nullopt;
  const wrenko::WrenkoModel* chosen = &catalogue.front();
  for (const wrenko::WrenkoModel& model : catalogue) {
    if (model.id == PREFERRED_SEARCH_MODEL) {
      chosen = &model;
      break;
    }
  }
  std::string_view id = chosen->id;
  while (id.starts_with(wrenko::kGatewayModelPrefix)) id.remove_prefix(wrenko::kGatewayModelPrefix.size());
  return std::string(id);
}

// Plain text replacement that ignores JSON structure. Text that is not valid UTF-8 is returned
// unchanged.
std::string substitute_search_model(std::string_view text, std::string_view searchModel) {
  if (!core::text::is_valid_utf8(text)) return std::string(text);
  return core::text::replace_all(text, SEARCH_MODEL_NAME, searchModel);
}

std::optional<RelayHandle> start_session_model_relay(const std::string& baseUrl,
                                                     const std::vector<wrenko::WrenkoModel>& catalogue) {
  std::optional<std::string> searchModel = choose_search_model(catalogue);
  if (!searchModel) return std::nullopt;
  auto relay = std::make_shared<Relay>();
  relay->searchModel = std::move(*searchModel);
  relay->baseUrl = wrenko::gateway_base_url(baseUrl);
  boost::system::error_code ec;
  // Port 0 lets the system pick a free port, so the address is read back after the bind.
  const tcp::endpoint local(asio::ip::make_address_v4("127.0.0.1"), 0);
  relay->acceptor.open(local.protocol(), ec);
  if (!ec) set_cloexec(relay->acceptor.native_handle());
  if (!ec) relay->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) relay->acceptor.bind(local, ec);
  if (!ec) relay->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::nullopt;
  const tcp::endpoint bound = relay->acceptor.local_endpoint(ec);
  if (ec) return std::nullopt;
  relay->stop = std::make_shared<std::atomic<bool>>(false);
  // The handle's own share of the flag outlives the Relay, which goes when the thread ends.
  auto stop = relay->stop;
  const std::string address = "http://127.0.0.1:" + std::to_string(bound.port());
  core::Status started = core::spawn_named_detached("quelt-search-proxy", [relay] { run_session_model_relay(relay); });
  if (!started.ok()) return std::nullopt;  // the acceptor closes with `relay`
  return RelayHandle(address, std::move(stop));
}

}  // namespace quelt_lib::pty
