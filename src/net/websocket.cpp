#include "net/websocket.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include "core/text.hpp"
#include "core/thread.hpp"

namespace quelt_lib::net::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr size_t kRequestHeadLimit = 16 * 1024;
// After any work the network thread, and a reader waiting for a message, keep polling this long
// before they sleep: a message answered within it (the usual request and reply) then costs no
// thread wake-up on either side, which would otherwise double the round trip of a small one.
constexpr std::chrono::microseconds kBusyPoll{50};
constexpr const char* kTimedOutError = "WebSocket 连接超时";

std::string describe(const error_code& ec) {
  if (ec == websocket::error::message_too_big) return kTooBigError;
  if (ec == beast::error::timeout) return kTimedOutError;
  return "WebSocket 连接中断：" + ec.message();
}

// A close frame has room for 123 bytes of reason; a longer one is cut before a whole character.
std::string_view fitting_reason(std::string_view reason) {
  constexpr size_t kRoom = 123;
  if (reason.size() <= kRoom) return reason;
  size_t end = kRoom;
  while (end > 0 && (static_cast<unsigned char>(reason[end]) & 0xC0) == 0x80) --end;
  return reason.substr(0, end);
}

}  // namespace

struct Connection::Impl {
  explicit Impl(const Options& o) : options(o), ws(ioc) {}
  ~Impl() {
    ioc.stop();
    if (thread.joinable()) thread.join();
  }

  core::Status start_thread() {
    auto started = core::spawn_named(options.name, [this] { run_network(); });
    if (!started.ok()) return core::fail(started.error());
    thread = std::move(*started);
    return {};
  }

  // Everything below runs on the network thread.

  void run_network() {
    auto worked = std::chrono::steady_clock::now();
    while (!ioc.stopped()) {
      if (ioc.poll() > 0) {
        worked = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - worked < kBusyPoll) {
        std::this_thread::yield();
      } else {
        ioc.run_one();
        worked = std::chrono::steady_clock::now();
      }
    }
  }

  void configure() {
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = options.handshakeLimit;
    limits.idle_timeout = options.keepAlive.count() > 0 ? 2 * options.keepAlive : websocket::stream_base::none();
    limits.keep_alive_pings = options.keepAlive.count() > 0;
    ws.set_option(limits);
    ws.read_message_max(options.maxMessage);
    ws.auto_fragment(false);
    error_code ignored;
    ws.next_layer().set_option(tcp::no_delay(true), ignored);
  }

  CloseReason peer_reason() const {
    const websocket::close_reason& got = ws.reason();
    return {static_cast<uint16_t>(got.code), std::string(got.reason.data(), got.reason.size())};
  }

  void start_read() {
    ws.async_read(incoming, [this](const error_code& ec, size_t) { on_read(ec); });
  }

  void on_read(const error_code& ec) {
    if (ec) {
      ReadResult how;
      if (ec == websocket::error::closed) {
        how.status = ReadStatus::Closed;
        how.close = peer_reason();
      } else {
        how.status = ReadStatus::Failed;
        how.error = describe(ec);
      }
      finish(std::move(how));
      return;
    }
    Message message{ws.got_text() ? Kind::Text : Kind::Binary, beast::buffers_to_string(incoming.data())};
    incoming.clear();
    bool more;
    {
      std::lock_guard<std::mutex> lock(mu);
      inboxBytes += message.data.size();
      inbox.push_back(std::move(message));
      ready.fetch_add(1, std::memory_order_release);
      more = inboxBytes < options.receiveQueueBytes;
      readPaused = !more;
    }
    readable.notify_one();
    if (more) start_read();
  }

  // Takes the next queued message (or our close) to the wire; one write at a time.
  void write_next() {
    std::unique_lock<std::mutex> lock(mu);
    if (ended) {
      outbox.clear();
      outboxBytes = 0;
      writing = false;
      lock.unlock();
      writable.notify_all();
      return;
    }
    if (outbox.empty()) {
      if (closeWanted && !closeStarted) {
        closeStarted = true;
        websocket::close_reason reason(closeWanted->code);
        const std::string_view text = fitting_reason(closeWanted->reason);
        reason.reason.assign(text.data(), text.size());
        lock.unlock();
        ws.async_close(reason, [this](const error_code& ec) { on_close(ec); });
        return;
      }
      writing = false;
      return;
    }
    // Other threads only append: the front stays where it is while it is written.
    Message& front = outbox.front();
    lock.unlock();
    ws.text(front.kind == Kind::Text);
    ws.async_write(asio::buffer(front.data), [this](const error_code& ec, size_t) { on_write(ec); });
  }

  void on_write(const error_code& ec) {
    {
      std::lock_guard<std::mutex> lock(mu);
      outboxBytes -= outbox.front().data.size();
      outbox.pop_front();
    }
    writable.notify_all();
    if (ec) finish({ReadStatus::Failed, {}, {}, describe(ec)});
    write_next();
  }

  void on_close(const error_code& ec) {
    // With a read pending the read reports the end (the peer's answer arrives there); without one
    // (the reader fell behind) the close read the answer itself.
    if (ec) {
      finish({ReadStatus::Failed, {}, {}, describe(ec)});
    } else {
      finish({ReadStatus::Closed, {}, peer_reason(), {}});
    }
    write_next();
  }

  // The first end counts; messages that arrived before it are still read.
  void finish(ReadResult how) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (ended) return;
      ended = true;
      end = std::move(how);
      ready.fetch_add(1, std::memory_order_release);
    }
    readable.notify_all();
    writable.notify_all();
  }

  Options options;
  asio::io_context ioc{1};
  websocket::stream<tcp::socket> ws;
  std::thread thread;
  core::http::RequestHead head;
  beast::flat_buffer incoming;  // the message being read (network thread)

  mutable std::mutex mu;
  std::condition_variable readable;  // a message arrived, or the end
  std::condition_variable writable;  // room in the send queue, or the end
  std::deque<Message> inbox;
  std::atomic<size_t> ready{0};  // inbox.size(), plus one at the end: for a reader polling without the lock
  size_t inboxBytes = 0;
  bool readPaused = false;
  std::deque<Message> outbox;  // the front is on the wire while `writing`
  size_t outboxBytes = 0;
  bool writing = false;  // a write_next is posted or a write (or our close) is in flight
  std::optional<CloseReason> closeWanted;
  bool closeStarted = false;
  bool ended = false;
  ReadResult end;
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() {
  Impl& s = *impl_;
  close(kCloseGoingAway);
  std::unique_lock<std::mutex> lock(s.mu);
  // Beast's close gives up after the handshake limit; a little more for the end to be reported.
  s.readable.wait_for(lock, s.options.handshakeLimit + std::chrono::milliseconds(500), [&] { return s.ended; });
}

ReadResult Connection::read(std::chrono::milliseconds limit) {
  Impl& s = *impl_;
  const auto polling = std::chrono::steady_clock::now() + std::min<std::chrono::microseconds>(kBusyPoll, limit);
  while (s.ready.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < polling) {
    std::this_thread::yield();
  }
  std::unique_lock<std::mutex> lock(s.mu);
  s.readable.wait_for(lock, limit, [&] { return !s.inbox.empty() || s.ended; });
  if (!s.inbox.empty()) {
    ReadResult got{ReadStatus::Message, std::move(s.inbox.front()), {}, {}};
    s.inbox.pop_front();
    s.ready.fetch_sub(1, std::memory_order_relaxed);
    s.inboxBytes -= got.message.data.size();
    if (s.readPaused && !s.ended && s.inboxBytes < s.options.receiveQueueBytes) {
      s.readPaused = false;
      asio::post(s.ioc, [&s] { s.start_read(); });
    }
    return got;
  }
  if (s.ended) return s.end;
  return {};
}

core::Status Connection::send(Message message, std::chrono::milliseconds wait) {
  Impl& s = *impl_;
  const size_t size = message.data.size();
  const bool onNetworkThread = s.ioc.get_executor().running_in_this_thread();
  std::unique_lock<std::mutex> lock(s.mu);
  auto room = [&] {
    return s.ended || s.closeWanted || s.outboxBytes == 0 || s.outboxBytes + size <= s.options.sendQueueBytes;
  };
  if (!room() && !onNetworkThread && wait.count() > 0) s.writable.wait_for(lock, wait, room);
  if (s.ended || s.closeWanted) return core::fail(kClosedError);
  if (!room()) return core::fail(kQueueFullError);
  s.outbox.push_back(std::move(message));
  s.outboxBytes += size;
  if (!s.writing) {
    s.writing = true;
    lock.unlock();
    asio::post(s.ioc, [&s] { s.write_next(); });
  }
  return {};
}

core::Status Connection::send_text(std::string text, std::chrono::milliseconds wait) {
  return send({Kind::Text, std::move(text)}, wait);
}

core::Status Connection::send_binary(std::string bytes, std::chrono::milliseconds wait) {
  return send({Kind::Binary, std::move(bytes)}, wait);
}

void Connection::close(uint16_t code, std::string reason) {
  Impl& s = *impl_;
  std::unique_lock<std::mutex> lock(s.mu);
  if (s.ended || s.closeWanted) return;
  s.closeWanted = CloseReason{code, std::move(reason)};
  if (!s.writing) {
    s.writing = true;
    lock.unlock();
    asio::post(s.ioc, [&s] { s.write_next(); });
  }
}

bool Connection::is_open() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return !impl_->ended && !impl_->closeWanted;
}

size_t Connection::queued_bytes() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->outboxBytes;
}

const core::http::RequestHead& Connection::request() const { return impl_->head; }

namespace {

// Runs `start` on a new connection's network thread and waits for it to report the handshake.
core::Result<std::unique_ptr<Connection>> open_connection(
    std::unique_ptr<Connection::Impl> impl, const std::function<void(std::promise<core::Status>&)>& start) {
  std::promise<core::Status> done;
  std::future<core::Status> handshake = done.get_future();
  asio::post(impl->ioc, [&] { start(done); });
  if (auto started = impl->start_thread(); !started.ok()) return core::fail(started.error());
  core::Status status = handshake.get();
  if (!status.ok()) return core::fail(status.error());
  asio::post(impl->ioc, [s = impl.get()] { s->start_read(); });
  return std::make_unique<Connection>(std::move(impl));
}

}  // namespace

core::Result<std::unique_ptr<Connection>> accept(core::UniqueFd socket, std::string alreadyRead,
                                                 const AcceptOptions& options) {
  auto impl = std::make_unique<Connection::Impl>(options);
  Connection::Impl& s = *impl;
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return core::fail("WebSocket 套接字无效");
  }
  error_code ec;
  s.ws.next_layer().assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), socket.get(), ec);
  if (ec) return core::fail("WebSocket 套接字无效：" + ec.message());
  socket.release();

  struct Handshake {
    beast::flat_buffer buffer;
    bhttp::request_parser<bhttp::empty_body> parser;
    bhttp::response<bhttp::string_body> refusal;
    asio::steady_timer timer;
    explicit Handshake(asio::io_context& ioc) : timer(ioc) {}
  };
  auto hs = std::make_shared<Handshake>(s.ioc);
  hs->parser.header_limit(kRequestHeadLimit);
  const size_t copied = asio::buffer_copy(hs->buffer.prepare(alreadyRead.size()), asio::buffer(alreadyRead));
  hs->buffer.commit(copied);
  auto check = options.check;

  return open_connection(std::move(impl), [&s, hs, check](std::promise<core::Status>& done) {
    hs->timer.expires_after(s.options.handshakeLimit);
    hs->timer.async_wait([&s](const error_code& ec) {
      if (!ec) s.ws.next_layer().cancel();
    });
    // Refuses with `reply`, then closes the socket and reports `why`.
    auto refuse = [&s, hs, &done](core::http::Reply reply, std::string why) {
      hs->refusal.result(reply.status);
      for (const core::http::Header& h : reply.headers) hs->refusal.set(h.name, h.value);
      hs->refusal.set(bhttp::field::connection, "close");
      hs->refusal.body() = std::move(reply.body);
      hs->refusal.prepare_payload();
      bhttp::async_write(s.ws.next_layer(), hs->refusal, [&s, hs, &done, why](const error_code&, size_t) {
        hs->timer.cancel();
        error_code ignored;
        s.ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        s.ws.next_layer().close(ignored);
        done.set_value(core::fail(why));
      });
    };
    bhttp::async_read(s.ws.next_layer(), hs->buffer, hs->parser,
                      [&s, hs, check, refuse, &done](const error_code& ec, size_t) {
      if (ec) {
        hs->timer.cancel();
        done.set_value(core::fail(ec == asio::error::operation_aborted ? std::string(kTimedOutError)
                                                                       : "WebSocket 升级请求无效：" + ec.message()));
        return;
      }
      const auto& req = hs->parser.get();
      s.head.method = std::string(req.method_string());
      s.head.target = std::string(req.target());
      for (const auto& field : req) s.head.headers.push_back({std::string(field.name_string()), std::string(field.value())});
      if (!websocket::is_upgrade(req)) {
        refuse({426, {{"Upgrade", "websocket"}}, "WebSocket upgrade required"}, "不是 WebSocket 升级请求");
        return;
      }
      if (check) {
        if (std::optional<core::http::Reply> reply = check(s.head)) {
          const std::string why = "WebSocket 升级被拒绝：HTTP " + std::to_string(reply->status);
          refuse(std::move(*reply), why);
          return;
        }
      }
      hs->timer.cancel();
      s.configure();
      s.ws.async_accept(req, [&done, hs](const error_code& ec) {
        done.set_value(ec ? core::Status(core::fail("WebSocket 握手失败：" + ec.message())) : core::Status());
      });
    });
  });
}

core::Result<std::unique_ptr<Connection>> connect(std::string_view url, const ConnectOptions& options) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !core::text::ascii_iequals(parsed->scheme(), "ws") || parsed->host().empty()) {
    return core::fail("WebSocket 地址无效：" + std::string(url));
  }
  const std::string host = parsed->host_address();
  const std::string port = parsed->has_port() ? std::string(parsed->port()) : "80";
  std::string hostField = std::string(parsed->encoded_host_and_port());
  std::string target = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
  if (parsed->has_query()) target += "?" + std::string(parsed->encoded_query());

  auto impl = std::make_unique<Connection::Impl>(options);
  Connection::Impl& s = *impl;
  struct Handshake {
    tcp::resolver resolver;
    asio::steady_timer timer;
    websocket::response_type response;
    explicit Handshake(asio::io_context& ioc) : resolver(ioc), timer(ioc) {}
  };
  auto hs = std::make_shared<Handshake>(s.ioc);
  auto headers = options.headers;
  s.ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const core::http::Header& h : headers) req.set(h.name, h.value);
  }));

  return open_connection(std::move(impl), [&s, hs, host, port, hostField, target](std::promise<core::Status>& done) {
    hs->timer.expires_after(s.options.handshakeLimit);
    hs->timer.async_wait([&s, hs](const error_code& ec) {
      if (ec) return;
      hs->resolver.cancel();
      error_code ignored;
      s.ws.next_layer().cancel(ignored);
    });
    auto fail = [hs, &done](std::string why) {
      hs->timer.cancel();
      done.set_value(core::fail(std::move(why)));
    };
    hs->resolver.async_resolve(host, port, [&s, hs, hostField, target, fail, &done](const error_code& ec,
                                                                                    tcp::resolver::results_type found) {
      if (ec) return fail("WebSocket 无法解析主机：" + ec.message());
      asio::async_connect(s.ws.next_layer(), found, [&s, hs, hostField, target, fail, &done](const error_code& ec,
                                                                                         const tcp::endpoint&) {
        if (ec) return fail(ec == asio::error::operation_aborted ? std::string(kTimedOutError)
                                                                 : "WebSocket 无法连接：" + ec.message());
        s.configure();
        s.ws.async_handshake(hs->response, hostField, target, [hs, fail, &done](const error_code& ec) {
          if (ec == websocket::error::upgrade_declined) {
            return fail("WebSocket 握手被拒绝：HTTP " + std::to_string(hs->response.result_int()));
          }
          if (ec) return fail("WebSocket 握手失败：" + ec.message());
          hs->timer.cancel();
          done.set_value({});
        });
      });
    });
  });
}

}  // namespace quelt_lib::net::ws
