#include "core/http_server.hpp"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/thread.hpp"

namespace quelt_lib::core::http {

namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = beast::error_code;
using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

constexpr size_t kDefaultBodyLimit = size_t(1) << 20;
// After the reply the client's remaining bytes are read away for this long, so that closing with
// unread input does not reset the connection before the client has taken the reply.
constexpr std::chrono::milliseconds kLingerLimit{1000};

Deadline deadline_after(std::chrono::milliseconds limit) {
  if (limit.count() <= 0) return std::nullopt;
  return Clock::now() + limit;
}

// Asio opens its sockets without close-on-exec; a child we start must not hold our port.
void set_cloexec(int fd) { (void)fcntl(fd, F_SETFD, FD_CLOEXEC); }

class Listener;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Listener& owner, tcp::socket socket) : owner_(owner), stream_(std::move(socket)) {}
  ~Connection();

  void start();
  void write(Reply reply);
  void close();

 private:
  // The next wait ends at `deadline` or after the idle limit, whichever comes first.
  void arm(const Deadline& deadline);
  void read_head();
  void on_header();
  void read_body();
  void hand_over(bool tooLarge);
  void write_part();
  void linger();

  Listener& owner_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  Deadline requestDeadline_;
  Deadline replyDeadline_;
  std::unique_ptr<bhttp::response<bhttp::string_body>> response_;
  std::unique_ptr<bhttp::response_serializer<bhttp::string_body>> serializer_;
  std::string discard_;
  bool closed_ = false;
};

class ServedExchange : public Exchange {
 public:
  ServedExchange(Listener& owner, std::shared_ptr<Connection> conn, std::string method, std::string target,
                 std::vector<Header> headers, std::string body, bool tooLarge);
  ~ServedExchange() override;

  const std::string& method() const override { return method_; }
  const std::string& target() const override { return target_; }
  const std::vector<Header>& headers() const override { return headers_; }
  std::string header(std::string_view name) const override;
  const std::string& body() const override { return body_; }
  bool body_too_large() const override { return tooLarge_; }
  void respond(Reply reply) override;

 private:
  Listener& owner_;
  std::shared_ptr<Connection> conn_;
  std::string method_;
  std::string target_;
  std::vector<Header> headers_;
  std::string body_;
  bool tooLarge_;
  std::atomic<bool> answered_{false};
};

class Listener : public Server {
 public:
  explicit Listener(ServerOptions options)
      : options_(std::move(options)), acceptor_(io_), work_(io_.get_executor()) {}
  ~Listener() override;

  Status open();
  uint16_t port() const override { return port_; }
  Status run() override;
  void stop() override;

  // ---- for connections and exchanges, on the network thread unless said otherwise ----
  const ServerOptions& options() const { return options_; }
  net::io_context& io() { return io_; }
  bool stopping() const { return stopping_.load(); }
  void track(Connection* c) { live_.insert(c); }
  void untrack(Connection* c) { live_.erase(c); }
  void deliver(std::shared_ptr<ServedExchange> exchange);
  void exchange_opened();  // any thread
  void exchange_closed();  // any thread

 private:
  void accept();
  void handler_loop();

  ServerOptions options_;
  net::io_context io_;
  tcp::acceptor acceptor_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::unique_ptr<net::steady_timer> retry_;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::unordered_set<Connection*> live_;
  std::thread network_;
  std::thread handler_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<ServedExchange>> queue_;
  bool queueClosed_ = false;
  size_t openExchanges_ = 0;
};

// ---- Connection ------------------------------------------------------------------------------

Connection::~Connection() { owner_.untrack(this); }

void Connection::arm(const Deadline& deadline) {
  Deadline until = deadline;
  if (owner_.options().idleLimit.count() > 0) {
    const Clock::time_point idle = Clock::now() + owner_.options().idleLimit;
    until = until ? std::min(*until, idle) : idle;
  }
  if (until) {
    stream_.expires_at(*until);
  } else {
    stream_.expires_never();
  }
}

void Connection::start() {
  owner_.track(this);
  set_cloexec(stream_.socket().native_handle());
  parser_.emplace();
  // The limit depends on the path, so it is set once the head is known.
  parser_->body_limit(boost::none);
  requestDeadline_ = deadline_after(owner_.options().requestLimit);
  read_head();
}

// Piece by piece rather than one composed read, so that the idle limit restarts with every part
// that arrives.
void Connection::read_head() {
  arm(requestDeadline_);
  bhttp::async_read_some(stream_, buffer_, *parser_, [self = shared_from_this()](error_code ec, size_t) {
    if (ec || self->owner_.stopping()) return self->close();
    if (!self->parser_->is_header_done()) return self->read_head();
    self->on_header();
  });
}

void Connection::on_header() {
  const auto& req = parser_->get();
  const std::string_view target(req.target().data(), req.target().size());
  const size_t limit = owner_.options().bodyLimit ? owner_.options().bodyLimit(target.substr(0, target.find('?')))
                                                  : kDefaultBodyLimit;
  if (parser_->content_length() && *parser_->content_length() > limit) return hand_over(true);
  parser_->body_limit(limit);
  if (parser_->is_done()) return hand_over(false);
  const auto expect = req.find(bhttp::field::expect);
  if (expect != req.end() && beast::iequals(expect->value(), "100-continue")) {
    auto cont = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, 11);
    arm(requestDeadline_);
    bhttp::async_write(stream_, *cont, [self = shared_from_this(), cont](error_code ec, size_t) {
      if (ec) return self->close();
      self->read_body();
    });
    return;
  }
  read_body();
}

void Connection::read_body() {
  arm(requestDeadline_);
  bhttp::async_read_some(stream_, buffer_, *parser_, [self = shared_from_this()](error_code ec, size_t) {
    if (ec == bhttp::error::body_limit) return self->hand_over(true);
    if (ec || self->owner_.stopping()) return self->close();
    if (!self->parser_->is_done()) return self->read_body();
    self->hand_over(false);
  });
}

void Connection::hand_over(bool tooLarge) {
  if (owner_.stopping()) return close();
  stream_.expires_never();
  auto& req = parser_->get();
  std::vector<Header> headers;
  for (const auto& field : req) {
    headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  std::string body = tooLarge ? std::string() : std::move(req.body());
  auto exchange = std::make_shared<ServedExchange>(owner_, shared_from_this(), std::string(req.method_string()),
                                                   std::string(req.target()), std::move(headers), std::move(body),
                                                   tooLarge);
  parser_.reset();
  owner_.deliver(std::move(exchange));
}

void Connection::write(Reply reply) {
  if (closed_) return;
  response_ = std::make_unique<bhttp::response<bhttp::string_body>>();
  bhttp::response<bhttp::string_body>& res = *response_;
  res.version(11);
  res.result(reply.status);
  for (Header& h : reply.headers) res.insert(h.name, h.value);
  res.body() = std::move(reply.body);
  res.keep_alive(false);
  try {
    res.prepare_payload();
  } catch (const std::exception&) {
    // A body on a status that cannot carry one: send the status alone.
    res.body().clear();
    res.prepare_payload();
  }
  serializer_ = std::make_unique<bhttp::response_serializer<bhttp::string_body>>(res);
  replyDeadline_ = deadline_after(owner_.options().replyLimit);
  write_part();
}

void Connection::write_part() {
  arm(replyDeadline_);
  bhttp::async_write_some(stream_, *serializer_, [self = shared_from_this()](error_code ec, size_t) {
    if (ec) return self->close();
    if (!self->serializer_->is_done()) return self->write_part();
    self->linger();
  });
}

void Connection::linger() {
  error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream_.expires_after(kLingerLimit);
  discard_.resize(16384);
  stream_.async_read_some(net::buffer(discard_), [self = shared_from_this()](error_code ec, size_t) {
    if (ec) return self->close();
    self->linger();
  });
}

void Connection::close() {
  if (closed_) return;
  closed_ = true;
  error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.close();
}

// ---- ServedExchange --------------------------------------------------------------------------

ServedExchange::ServedExchange(Listener& owner, std::shared_ptr<Connection> conn, std::string method,
                               std::string target, std::vector<Header> headers, std::string body, bool tooLarge)
    : owner_(owner),
      conn_(std::move(conn)),
      method_(std::move(method)),
      target_(std::move(target)),
      headers_(std::move(headers)),
      body_(std::move(body)),
      tooLarge_(tooLarge) {
  owner_.exchange_opened();
}

ServedExchange::~ServedExchange() {
  if (!answered_.exchange(true)) {
    // The connection is only ever touched on the network thread, and its last handle dropped there.
    net::post(owner_.io(), [conn = std::move(conn_)] { conn->close(); });
  }
  owner_.exchange_closed();
}

std::string ServedExchange::header(std::string_view name) const {
  const std::string* value = find_header(headers_, name);
  return value ? *value : std::string();
}

void ServedExchange::respond(Reply reply) {
  if (answered_.exchange(true)) return;
  net::post(owner_.io(), [conn = std::move(conn_), reply = std::move(reply)]() mutable { conn->write(std::move(reply)); });
}

// ---- Listener --------------------------------------------------------------------------------

Listener::~Listener() {
  if (network_.joinable() || handler_.joinable()) stop();
}

Status Listener::open() {
  error_code ec;
  const net::ip::address address = net::ip::make_address(options_.address, ec);
  if (ec) return fail(ec.message());
  const tcp::endpoint endpoint(address, options_.port);
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) set_cloexec(acceptor_.native_handle());
  if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec.message());
  port_ = acceptor_.local_endpoint(ec).port();
  return {};
}

Status Listener::run() {
  accept();
  auto network = spawn_named(options_.name + "-io", [this] { io_.run(); });
  if (!network) return fail(network.error());
  network_ = std::move(*network);
  auto handler = spawn_named(options_.name, [this] { handler_loop(); });
  if (!handler) {
    stop();
    return fail(handler.error());
  }
  handler_ = std::move(*handler);
  return {};
}

void Listener::accept() {
  acceptor_.async_accept([this](error_code ec, tcp::socket socket) {
    if (stopping_ || ec == net::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly rather than give up serving.
      retry_ = std::make_unique<net::steady_timer>(io_, std::chrono::milliseconds(100));
      retry_->async_wait([this](error_code) {
        if (!stopping_) accept();
      });
      return;
    }
    std::make_shared<Connection>(*this, std::move(socket))->start();
    accept();
  });
}

void Listener::deliver(std::shared_ptr<ServedExchange> exchange) {
  std::lock_guard lock(mu_);
  // After stop() the handler is gone: the exchange is dropped (its connection closed) on return,
  // outside the lock that its destructor takes.
  if (queueClosed_) return;
  queue_.push_back(std::move(exchange));
  cv_.notify_all();
}

void Listener::exchange_opened() {
  std::lock_guard lock(mu_);
  ++openExchanges_;
}

void Listener::exchange_closed() {
  std::lock_guard lock(mu_);
  --openExchanges_;
  cv_.notify_all();
}

void Listener::handler_loop() {
  for (;;) {
    std::shared_ptr<ServedExchange> next;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return !queue_.empty() || queueClosed_; });
      if (queue_.empty()) return;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    // A handler that throws loses its request (the connection closes), never the server.
    try {
      options_.handle(next);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", options_.name.c_str(), e.what());
    } catch (...) {
      std::fprintf(stderr, "%s: unknown exception\n", options_.name.c_str());
    }
  }
}

void Listener::stop() {
  if (stopping_.exchange(true)) return;
  net::post(io_, [this] {
    error_code ignored;
    acceptor_.close(ignored);
    if (retry_) retry_->cancel();
  });
  {
    std::lock_guard lock(mu_);
    queueClosed_ = true;
    cv_.notify_all();
  }
  if (handler_.joinable()) handler_.join();
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return openExchanges_ == 0; });
  }
  net::post(io_, [this] {
    std::vector<Connection*> open(live_.begin(), live_.end());
    for (Connection* c : open) c->close();
  });
  work_.reset();
  if (network_.joinable()) network_.join();
}

}  // namespace

std::string_view Exchange::path() const {
  std::string_view t = target();
  return t.substr(0, t.find('?'));
}

Result<std::unique_ptr<Server>> Server::bind(ServerOptions options) {
  auto listener = std::make_unique<Listener>(std::move(options));
  if (Status s = listener->open(); !s) return fail(s.error());
  return std::unique_ptr<Server>(std::move(listener));
}

void stop_in_background(std::unique_ptr<Server> server) {
  if (!server) return;
  std::shared_ptr<Server> shared(std::move(server));
  Status started = spawn_named_detached("quelt-http-stop", [shared] { shared->stop(); });
  // No thread to spare: stop here rather than leave the port open.
  if (!started) shared->stop();
}

}  // namespace quelt_lib::core::http
