/*
 * Answers a small JSON interface to image tasks over HTTP. A request must show the bearer token
 * before its path is looked at; method and path segments then choose between listing, reading,
 * submitting and cancelling, and the outcome goes back as JSON with a status code. The stores and
 * the token are moved into the server's handler at the start, so a later change of the token or
 * port setting does not reach a running server. Starting copies both settings under the
 * configuration lock and lets go of it before binding.
 */
#include "imagen/server.hpp"

#include <limits>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/args.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "imagen/submit.hpp"
#include "state/app_state.hpp"
#include "state/service_ports.hpp"

namespace quelt_lib::imagen {

namespace json = core::json;
using json::ordered_json;

namespace {

constexpr std::string_view kBearer = "Bearer ";

bool authorised(const std::string& token, const core::http::Exchange& request) {
  for (const core::http::Header& h : request.headers()) {
    if (!core::text::ascii_iequals(h.name, "Authorization")) continue;
    std::string_view value = h.value;
    // The header's name is compared without regard to ASCII case, but the "Bearer " prefix must
    // match exactly. A header that fails does not end the search, since a later Authorization
    // header may still carry the token.
    if (value.starts_with(kBearer) && core::tokens_equal(token, value.substr(kBearer.size()))) return true;
  }
  return false;
}

ordered_json error_body(std::string message) { return ordered_json{{"error", std::move(message)}}; }

// Empty pieces are dropped, so leading, doubled and trailing slashes make no difference:
// "/abc//cancel/" gives "abc" and "cancel". The views point into the caller's text and must not
// outlive it.
std::vector<std::string_view> segments_of(std::string_view rest) {
  std::vector<std::string_view> out;
  size_t from = 0;
  while (from <= rest.size()) {
    size_t slash = rest.find('/', from);
    // A missing slash counts as one at the end of the text, which puts the next start past the end
    // and stops the loop.
    if (slash == std::string_view::npos) slash = rest.size();
    if (slash > from) out.push_back(rest.substr(from, slash - from));
    from = slash + 1;
  }
  return out;
}

// The first "limit=" piece of the query: an unsigned decimal (one optional '+'), at most 100;
// anything else is the default.
size_t list_limit(std::string_view query) {
  size_t from = 0;
  while (from <= query.size()) {
    size_t amp = query.find('&', from);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view piece = query.substr(from, amp - from);
    if (piece.starts_with("limit=")) {
      // The parser's bound is the whole 64-bit range, so a large value such as 500 still parses
      // and is capped to 100, while "limit=abc" gives the default of 20.
      std::optional<uint64_t> n = core::args::parse_unsigned(piece.substr(6), std::numeric_limits<uint64_t>::max());
      if (!n) return kDefaultListLimit;
      return *n > kMaxListLimit ? kMaxListLimit : static_cast<size_t>(*n);
    }
    from = amp + 1;
  }
  return kDefaultListLimit;
}

core::http::Reply route(const ImagenHttpContext& ctx, core::http::Exchange& request) {
  // Comes before any routing, so a caller without the token gets the same answer for existing and
  // missing tasks.
  if (!authorised(ctx.token, request)) return imagen_json_response(error_body(kUnauthorized), 401);
  std::string_view target = request.target();
  const size_t q = target.find('?');
  // Without a '?' q is npos, and substr then takes the whole target as the path.
  std::string_view path = target.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  if (!path.starts_with(kRoutePrefix)) return imagen_json_response(error_body(kNotFound), 404);
  const std::vector<std::string_view> segments = segments_of(path.substr(std::string_view(kRoutePrefix).size()));
  const std::string& method = request.method();

  if (method == "GET" && segments.empty()) {
    ordered_json tasks = json::array_of(list_imagen_tasks(*ctx.state, list_limit(query)), [](const ImagenTask& t) {
      return serialize_imagen_task(t);
    });
    return imagen_json_response(ordered_json{{"tasks", std::move(tasks)}}, 200);
  }
  if (method == "GET" && segments.size() == 1) {
    const std::string id(segments[0]);
    std::optional<ImagenTask> task = find_imagen_task(*ctx.state, id);
    if (!task) return imagen_json_response(error_body(kNoSuchTask + id), 404);
    return imagen_json_response(serialize_imagen_task(*task), 200);
  }
  if (method == "POST" && segments.empty()) {
    // Past the server's body limit nothing was read: saying so beats a parser's end-of-input.
    if (request.body_too_large()) return imagen_json_response(error_body(kBodyTooLarge), 413);
    auto value = json::parse(request.body());
    SubmitReq req;
    // A syntax error comes back as a failed result, while a body of the wrong shape throws
    // ReadError; both end as a 400 with the same prefix.
    try {
      if (!value) return imagen_json_response(error_body(kBadBody + value.error()), 400);
      req = read_submit_req(*value);
    } catch (const json::ReadError& e) {
      return imagen_json_response(error_body(kBadBody + std::string(e.what())), 400);
    }
    // Returns once the task is stored and its thread started, so the reply carries an id to ask
    // for later and no picture.
    core::Result<ImagenTask> task = imagen_generate(*ctx.app, ctx.state, req, "mcp");
    if (!task) return imagen_json_response(error_body(task.error()), 400);
    return imagen_json_response(ordered_json{{"taskId", task->id},
                                             {"resolvedSize", task->resolvedSize},
                                             {"sizeAdjusted", task->sizeAdjusted}},
                                200);
  }
  if (method == "POST" && segments.size() == 2 && segments[1] == "cancel") {
    const std::string id(segments[0]);
    std::optional<std::string> before = cancel_imagen_task(*ctx.state, id);
    if (!before) return imagen_json_response(error_body(kNoSuchTask + id), 404);
    // Read again after the cancelling so that the event shows the task as it is now; if it has
    // left the list meanwhile, no event is sent.
    if (std::optional<ImagenTask> task = find_imagen_task(*ctx.state, id)) emit_imagen_task(*task);
    // The status before tells the caller whether there was anything to cancel.
    return imagen_json_response(ordered_json{{"ok", true}, {"previousStatus", *before}}, 200);
  }
  return imagen_json_response(error_body(kNotFound), 404);
}

}  // namespace

core::http::Reply imagen_json_response(const ordered_json& value, unsigned status) {
  core::http::Reply reply;
  reply.status = status;
  reply.headers.push_back({"Content-Type", "application/json; charset=utf-8"});
  reply.body = json::to_compact(json::sorted_keys(value));
  return reply;
}

void imagen_http_handle(const ImagenHttpContext& context, core::http::Exchange& request) {
  request.respond(route(context, request));
}

core::Result<std::unique_ptr<core::http::Server>> serve_imagen_http(ImagenHttpContext context, uint16_t port) {
  core::http::ServerOptions options;
  options.port = port;
  options.name = "imagen-http";
  // The handler owns the context, whose shared pointers keep both stores alive for as long as the
  // handler exists.
  options.handle = [ctx = std::move(context)](std::shared_ptr<core::http::Exchange> request) {
    imagen_http_handle(ctx, *request);
  };
  auto server = QUELT_TRY(core::http::Server::bind(std::move(options)));
  // Without its thread the service is simply absent; the rest of the application runs on.
  if (core::Status running = server->run(); !running) return core::fail(kServiceThreadFailed);
  return server;
}

core::Status start_imagen_http(const std::shared_ptr<AppState>& app, const std::shared_ptr<ImagenState>& state) {
  ImagenHttpContext context{app, state, {}};
  uint16_t port;
  {
    std::lock_guard lock(app->config.mu);
    context.token = app->config.value.settings.imagen.token;
    port = app->config.value.settings.imagen.port;
  }
  auto server = serve_imagen_http(std::move(context), port);
  // Published only after both the binding and the thread's start have succeeded, so other code
  // does not learn of a port that this call failed to serve.
  if (server) bound_service_ports().imagen.store(port);
  if (!server) {
    // This error is a complete message already. Any other one is a reason, which goes after the
    // text with "{}" replaced by the port, 8123 for instance.
    if (server.error() == kServiceThreadFailed) return core::fail(server.error());
    std::string message = kServiceStartFailed;
    message.replace(message.find("{}"), 2, std::to_string(port));
    return core::fail(message + server.error());
  }
  // Serves until the process ends: never stopped, never destroyed.
  static std::mutex mu;
  // The vector is on the heap and is not freed, so no static destructor runs on it at exit while a
  // server's thread may still be working. The mutex guards it against calls from several threads.
  static auto* running = new std::vector<core::http::Server*>;
  std::lock_guard lock(mu);
  running->push_back(server->release());
  return {};
}

}  // namespace quelt_lib::imagen
