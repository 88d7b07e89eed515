/*
 * Carries DevTools requests over one WebSocket and pairs each reply with its caller. cdp_request
 * queues a request holding a promise, wakes the client thread and waits; run_cdp_client is the one
 * place that sends and reads, and it keeps sent requests by id until their reply comes. Messages
 * without an id are events, of which only prefixed console texts reach the handler. When the
 * socket or queue ends, the client marks the connection closed and fails whatever is still
 * pending.
 */
#include "preview/cdp/connection.hpp"

#include <map>
#include <utility>

#include "core/http_client.hpp"
#include "core/thread.hpp"

namespace quelt_lib::preview {

namespace json = core::json;

namespace {

// A promise takes one value and throws on a second, so a request must be answered once; one
// without a promise is simply not reported on.
void answer(CdpRequest& request, CdpReply reply) {
  if (request.reply) request.reply->set_value(std::move(reply));
}

std::string frame_of(const CdpRequest& request) {
  json::ordered_json frame;
  frame["id"] = request.id;
  frame["method"] = request.method;
  // Null parameters are sent as an empty object, so the frame always has an object or the caller's
  // own value there.
  frame["params"] = request.params.is_null() ? json::ordered_json::object() : request.params;
  if (request.sessionId) frame["sessionId"] = *request.sessionId;
  return json::to_compact(frame);
}

// A missing or non-integer code, or one above INT64_MAX, is shown as 0. {"code": -32000,
// "message": "x"} gives "CDP -32000: x".
std::string error_text(const json::Value& error) {
  int64_t code = 0;
  if (const json::Value* c = json::member(error, "code"); c && c->is_integer()) {
    if (c->negative()) {
      code = c->int_value();
    } else if (c->uint_value() <= static_cast<uint64_t>(INT64_MAX)) {
      code = static_cast<int64_t>(c->uint_value());
    }
  }
  const std::string* message = json::string_member(error, "message");
  return "CDP " + std::to_string(code) + ": " + (message ? *message : std::string("错误"));
}

using Pending = std::map<uint64_t, CdpRequest>;

void take_message(const std::string& text, Pending& pending, const ConsoleHandler& onConsole) {
  auto parsed = json::parse(text, {.keep_duplicates = false, .track_positions = false});
  if (!parsed || !parsed->is_object()) return;
  const json::Value& message = *parsed;
  // An id marks a reply, anything else is an event. A reply whose id is not pending is dropped.
  if (const json::Value* id = json::member(message, "id")) {
    if (!id->is_integer() || id->negative()) return;
    auto entry = pending.find(id->uint_value());
    if (entry == pending.end()) return;
    // Moved out and erased before answering, so the clean-up at the end of run_cdp_client cannot
    // answer it a second time.
    CdpRequest request = std::move(entry->second);
    pending.erase(entry);
    if (const json::Value* error = json::object_member(message, "error")) {
      answer(request, core::fail(error_text(*error)));
    } else {
      const json::Value* result = json::member(message, "result");
      // A reply with neither an error object nor a result counts as success with a null value.
      answer(request, result ? *result : json::Value::null());
    }
    return;
  }
  const std::string* method = json::string_member(message, "method");
  if (!method || *method != "Runtime.consoleAPICalled" || !onConsole) return;
  const json::Value* params = json::object_member(message, "params");
  const json::Value* args = params ? json::array_member(*params, "args") : nullptr;
  // Only the first console argument is looked at, and it must be a string with the prefix; the
  // page's ordinary logging stops here.
  if (!args || args->items().empty()) return;
  const std::string* value = json::string_member(args->items().front(), "value");
  if (value && value->starts_with(kConsolePrefix)) onConsole(*value);
}

}  // namespace

core::Result<json::Value> cdp_http_get(uint16_t port, const std::string& path) {
  core::http::Request request;
  request.target = path;
  auto reply = core::http::loopback_request(port, request, kCdpHttpLimit);
  if (!reply) return core::fail("CDP HTTP " + path + " 失败: " + reply.error());
  return json::parse(reply->body);
}

core::Result<json::Value> cdp_request(const CdpConnection& connection, const std::string& method,
                                      json::ordered_json params, const std::optional<std::string>& sessionId,
                                      std::chrono::milliseconds limit) {
  // Fixed before queueing, so time spent in the queue counts towards the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  CdpRequest request;
  request.id = connection.take_id();
  request.method = method;
  request.params = std::move(params);
  request.sessionId = sessionId;
  request.reply = std::make_shared<std::promise<CdpReply>>();
  // The future has to be taken before the request, and the promise with it, is moved into the
  // queue.
  std::future<CdpReply> reply = request.reply->get_future();
  if (!connection.queue().send(std::move(request))) return core::fail(kCdpLoopGone);
  // The client may be blocked reading the socket; without the wake the request could sit in the
  // queue until the read slice ends.
  connection.wake();
  // After a timeout the request stays with the client. The promise is still alive there, so a late
  // reply sets a value that nobody reads.
  if (reply.wait_until(deadline) != std::future_status::ready) return core::fail("CDP " + method + " 响应超时");
  // get() throws when the promise was destroyed without a value; that is reported with the same
  // text as a timeout.
  try {
    return reply.get();
  } catch (const std::future_error&) {
    return core::fail("CDP " + method + " 响应超时");
  }
}

core::Result<std::unique_ptr<net::ws::Connection>> open_cdp_socket(const std::string& url) {
  net::ws::ConnectOptions options;
  options.name = "preview-cdp-ws";
  options.maxMessage = kCdpMaxMessage;
  options.handshakeLimit = kCdpHttpLimit;
  return net::ws::connect(url, options);
}

void run_cdp_client(std::shared_ptr<net::ws::Connection> socket, std::shared_ptr<CdpQueue> queue,
                    ConsoleHandler onConsole, std::shared_ptr<std::atomic<bool>> closed) {
  Pending pending;
  const char* ending = nullptr;
  while (!ending) {
    CdpRequest request;
    // Empties the queue before each read, since the read can block. Timeout here means that
    // nothing is queued right now.
    for (;;) {
      const pty::Received got = queue->try_receive(request);
      if (got == pty::Received::Timeout) break;
      if (got == pty::Received::Closed) {
        ending = kCdpQueueClosed;
        break;
      }
      if (!socket->send_text(frame_of(request))) {
        // A failed write answers just this request and the loop goes on; the connection is given
        // up when a read reports its end.
        answer(request, core::fail(kCdpWriteFailed));
      } else {
        const uint64_t id = request.id;
        // Storing after the send is enough, because this same thread reads the replies and cannot
        // meet one before the entry exists.
        pending.insert_or_assign(id, std::move(request));
      }
    }
    if (ending) break;
    net::ws::ReadResult read = socket->read(kCdpReadSlice);
    switch (read.status) {
      case net::ws::ReadStatus::TimedOut:
        break;
      case net::ws::ReadStatus::Closed:
      case net::ws::ReadStatus::Failed:
        ending = kCdpDisconnected;
        break;
      case net::ws::ReadStatus::Message:
        if (read.message.kind == net::ws::Kind::Text) take_message(read.message.data, pending, onConsole);
        break;
    }
  }
  // Set before the waiting callers are woken, so one that tries again at once already finds the
  // connection closed and attach_cdp_target replaces it.
  closed->store(true);
  // Later requests fail at once instead of waiting out their limit.
  queue->close_receiver();
  for (auto& [id, request] : pending) answer(request, core::fail(ending));
  onConsole = nullptr;
  socket.reset();
}

core::Result<CdpConnection> start_cdp_client(const std::string& url, ConsoleHandler onConsole) {
  auto socket = open_cdp_socket(url);
  if (!socket) return core::fail("CDP ws 连接失败: " + socket.error());
  auto queue = std::make_shared<CdpQueue>();
  std::shared_ptr<net::ws::Connection> held(std::move(*socket));
  // The wake function holds the socket weakly: copies of the connection in the shared record do
  // not keep it open, and waking after the client has ended does nothing.
  std::weak_ptr<net::ws::Connection> weak = held;
  CdpConnection connection(queue, [weak] {
    if (auto socket = weak.lock()) socket->interrupt_read();
  });
  // The lambda is mutable so that `held` can be moved on; a reference left in it would outlast the
  // socket.reset() at the client's end.
  auto started = core::spawn_named_detached(
      "preview-cdp-client", [held, queue, onConsole = std::move(onConsole), closed = connection.closed_mark()]() mutable {
        run_cdp_client(std::move(held), queue, onConsole, closed);
      });
  if (!started) return core::fail("CDP ws 连接失败: " + started.error());
  return connection;
}

}  // namespace quelt_lib::preview
