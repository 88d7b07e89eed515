/*
 * Runs a small local HTTP server for one terminal and sends its requests on to the gateway with
 * the search model name replaced. The model is chosen once, when the relay starts, and the handler
 * keeps its own copy of it and of the base address. A request is forwarded whole and its reply
 * read whole before the answer goes back, so nothing is streamed. The returned handle owns the
 * server.
 */
#include "terminals/model_relay.hpp"

#include <memory>

#include "core/http_server.hpp"
#include "core/text.hpp"
#include "net/http_client.hpp"

namespace quelt_lib::terminals {

namespace {

namespace http = core::http;

// 256 MiB; the cast comes first so that the shift is done in size_t.
constexpr size_t kMaxRequestBody = size_t(256) << 20;
constexpr std::chrono::seconds kAgentIoTimeout{60};  // a client that connects and then says nothing

// Header names are compared in lower case because HTTP ignores their case. The content length may
// no longer fit once the model name is replaced. Accept-Encoding goes because the reply keeps only
// its Content-Type, so a compressed body would arrive without the header that says so.
bool dropped_header(std::string_view name) {
  const std::string lower = core::text::ascii_lower(name);
  return lower == "host" || lower == "connection" || lower == "content-length" || lower == "accept-encoding" ||
         lower == "transfer-encoding";
}

http::Reply plain(unsigned status, std::string body) {
  return {status, {{"Content-Type", "text/plain; charset=UTF-8"}}, std::move(body)};
}

http::Reply forward(const std::string& baseUrl, const std::string& searchModel, const http::Exchange& req) {
  net::HttpExchange up;
  up.method = req.method();
  // The name is replaced in the request target as well as in the body.
  up.url = baseUrl + core::text::replace_all(req.target(), SEARCH_MODEL_NAME, searchModel);
  for (const http::Header& field : req.headers()) {
    if (!dropped_header(field.name)) up.headers.push_back(field);
  }
  if (!req.body().empty()) up.body = substitute_search_model(req.body(), searchModel);

  const net::HttpLimits limits{std::chrono::seconds(UPSTREAM_CONNECT_TIMEOUT_S),
                                  std::chrono::seconds(UPSTREAM_READ_TIMEOUT_S)};
  auto reply = net::http_send(up, limits);
  // No reply at all becomes 502 with the client's error text. An upstream error keeps its status
  // but loses its body: 429 arrives as "upstream error: 429".
  if (!reply.ok()) return plain(502, reply.error());
  if (reply->status >= 400) {
    return plain(static_cast<unsigned>(reply->status), "upstream error: " + std::to_string(reply->status));
  }
  http::Reply res;
  res.status = static_cast<unsigned>(reply->status);
  if (const std::string* type = reply->header("Content-Type")) res.headers.push_back({"Content-Type", *type});
  res.body = std::move(reply->body);
  return res;
}

}  // namespace

std::optional<std::string> choose_search_model(const std::vector<wrenko::WrenkoModel>& catalogue) {
  if (catalogue.empty()) return std::nullopt;
  const wrenko::WrenkoModel* chosen = &catalogue.front();
  for (const wrenko::WrenkoModel& model : catalogue) {
    if (model.id == PREFERRED_SEARCH_MODEL) {
      chosen = &model;
      break;
    }
  }
  // A view into the catalogue entry, so stripping copies nothing until the return:
  // "wrenko/wrenko/x" ends as "x".
  std::string_view id = chosen->id;
  while (id.starts_with(wrenko::kGatewayModelPrefix)) id.remove_prefix(wrenko::kGatewayModelPrefix.size());
  return std::string(id);
}

std::string substitute_search_model(std::string_view text, std::string_view searchModel) {
  if (!core::text::is_valid_utf8(text)) return std::string(text);
  return core::text::replace_all(text, SEARCH_MODEL_NAME, searchModel);
}

std::optional<pty::RelayHandle> start_session_model_relay(const std::string& baseUrl,
                                                     const std::vector<wrenko::WrenkoModel>& catalogue) {
  // Without a model to put in its place there is nothing to replace, so an empty catalogue starts
  // no relay.
  std::optional<std::string> searchModel = choose_search_model(catalogue);
  if (!searchModel) return std::nullopt;
  net::http_global_init();
  http::ServerOptions options;
  options.name = "quelt-search-proxy";
  // Answers from the gateway may take minutes; only a client that goes quiet is cut off.
  options.requestLimit = std::chrono::milliseconds(0);
  options.replyLimit = std::chrono::milliseconds(0);
  options.idleLimit = kAgentIoTimeout;
  options.bodyLimit = [](std::string_view) { return kMaxRequestBody; };
  // One forward at a time, on the server's handler thread.
  options.handle = [base = wrenko::gateway_base_url(baseUrl), model = *searchModel](std::shared_ptr<http::Exchange> req) {
    // Not a request we can forward: dropping it closes the connection.
    if (req->body_too_large()) return;
    req->respond(forward(base, model, *req));
  };
  auto server = http::Server::bind(std::move(options));
  if (!server) return std::nullopt;
  if (!(*server)->run()) return std::nullopt;  // the port closes with `server`
  // The port is read before the server moves into the handle, which then keeps it running until
  // discard_session drops the relay.
  const std::string address = "http://127.0.0.1:" + std::to_string((*server)->port());
  return pty::RelayHandle(address, std::move(*server));
}

}  // namespace quelt_lib::terminals
