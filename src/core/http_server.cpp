#include "core/http_server.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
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

#include "core/fd_io.hpp"
#include "core/log.hpp"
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
constexpr unsigned kTooManyRequests = 429;
// After the reply the client's remaining bytes are read away for this long, so that closing with
// unread input does not reset the connection before the client has taken the reply.
constexpr std::chrono::milliseconds kLingerLimit{1000};

Deadline deadline_after(std::chrono::milliseconds limit) {
  if (limit.count() <= 0) return std::nullopt;
  return Clock::now() + limit;
}

// Asio opens and accepts its sockets without close-on-exec, and setting it afterwards leaves a
// moment in which a child started on another thread (a web view's helper, say) inherits the
// descriptor and with it our port: we open and accept them ourselves, close-on-exec from the start.
error_code last_error() { return error_code(errno, boost::system::system_category()); }

// Beast's string body reserves the whole Content-Length as soon as the head is parsed, so that
// heads alone would hold memory for bodies that never come: this one grows with what arrives.
struct ArrivedStringBody : bhttp::string_body {
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, std::string& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      const size_t extra = beast::buffer_bytes(buffers);
      const size_t size = body_.size();
      body_.resize(size + extra);
      net::buffer_copy(net::buffer(body_.data() + size, extra), buffers);
      ec = {};
      return extra;
    }
    void finish(error_code& ec) { ec = {}; }

   private:
    std::string& body_;
  };
};

class Listener;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Listener& owner, tcp::socket socket) : owner_(owner), stream_(std::move(socket)) {}
  ~Connection();

  void start();
  void write(Reply reply);
  void close();
  // The socket, duplicated before the server's own descriptor is closed; empty when closed already.
  UniqueFd take_socket();
  // Set on the network thread once the client has closed or reset its end; read by the handler.
  bool client_gone() const { return gone_.load(); }

 private:
  // The next wait ends at `deadline` or after the idle limit, whichever comes first.
  void arm(const Deadline& deadline);
  void read_head();
  void on_header();
  void read_body();
  // Answers without reading the body or involving the handler.
  void refuse(Reply reply);
  void hand_over(bool tooLarge);
  void write_part();
  // Grows the reservation to the body bytes that have arrived; false when they do not fit.
  bool count_arrived();
  // Reads whatever the client still sends until it closes: that is how a client that gives up
  // before its answer is noticed, and after the answer it keeps the close from resetting the
  // connection before the client has taken the reply.
  void drain();
  void drain_more();
  void give_back_bytes();

  Listener& owner_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<ArrivedStringBody>> parser_;
  RequestHead head_;
  size_t share_ = 0;          // of the listener's bytes in flight
  size_t reservedBytes_ = 0;  // of that share, until the exchange takes them
  Deadline requestDeadline_;
  Deadline replyDeadline_;
  std::unique_ptr<bhttp::response<bhttp::string_body>> response_;
  std::unique_ptr<bhttp::response_serializer<bhttp::string_body>> serializer_;
  std::string discard_;
  bool draining_ = false;
  bool closed_ = false;
  std::atomic<bool> gone_{false};
};

class ServedExchange : public Exchange {
 public:
  ServedExchange(Listener& owner, std::shared_ptr<Connection> conn, RequestHead head, std::string body,
                 bool tooLarge, size_t share, size_t reservedBytes);
  ~ServedExchange() override;

  const std::string& method() const override { return method_; }
  const std::string& target() const override { return target_; }
  const std::vector<Header>& headers() const override { return headers_; }
  std::string header(std::string_view name) const override;
  const std::string& body() const override { return body_; }
  bool body_too_large() const override { return tooLarge_; }
  void respond(Reply reply) override;
  UniqueFd take_socket() override;

  // ---- for the listener, before the exchange is handed to the handler ----
  bool client_gone() const { return conn_ && conn_->client_gone(); }
  // Its body no longer waits: its bytes leave the bytes in flight.
  void give_back_bytes();

 private:
  Listener& owner_;
  std::shared_ptr<Connection> conn_;
  std::string method_;
  std::string target_;
  std::vector<Header> headers_;
  std::string body_;
  bool tooLarge_;
  size_t share_;
  std::atomic<size_t> reservedBytes_;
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
  // False when the queue is full; the exchange is then the caller's to answer.
  bool deliver(const std::shared_ptr<ServedExchange>& exchange, size_t bodyBytes);
  bool queue_full(size_t bodyBytes);
  // The share of the bytes in flight that a request's body counts against.
  size_t share_of(const RequestHead& head, std::optional<uint64_t> length) const;
  static bool small_share(size_t share) { return share % 2 == 1; }
  // Takes `bytes` of the share's bytes in flight; false when they do not fit.
  bool reserve_bytes(size_t share, size_t bytes);
  void release_bytes(size_t share, size_t bytes);  // any thread
  void exchange_opened();  // any thread
  void exchange_closed();  // any thread

 private:
  void accept();
  void handler_loop();

  ServerOptions options_;
  net::io_context io_;
  tcp::acceptor acceptor_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::optional<tcp> protocol_;
  std::unique_ptr<net::steady_timer> retry_;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::unordered_set<Connection*> live_;
  std::thread network_;
  std::thread handler_;

  std::mutex mu_;
  std::condition_variable cv_;
  // Small bodies wait in `prompt_`, handed out before `queue_`.
  std::deque<std::shared_ptr<ServedExchange>>& lane(size_t bodyBytes) {
    return bodyBytes <= options_.smallBodyLimit ? prompt_ : queue_;
  }
  std::deque<std::shared_ptr<ServedExchange>> prompt_;
  std::deque<std::shared_ptr<ServedExchange>> queue_;
  bool queueClosed_ = false;
  size_t openExchanges_ = 0;
  // Per share: each route group, small and large bodies apart.
  std::vector<size_t> bytesInFlight_ = std::vector<size_t>(2 * std::max<size_t>(options_.byteShares, 1), 0);
};

// ---- Connection ------------------------------------------------------------------------------

Connection::~Connection() {
  give_back_bytes();
  owner_.untrack(this);
}

void Connection::give_back_bytes() {
  if (reservedBytes_ == 0) return;
  owner_.release_bytes(share_, reservedBytes_);
  reservedBytes_ = 0;
}

bool Connection::count_arrived() {
  const size_t arrived = parser_->get().body().size();
  if (arrived <= reservedBytes_) return true;
  if (!owner_.reserve_bytes(share_, arrived - reservedBytes_)) return false;
  reservedBytes_ = arrived;
  return true;
}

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
  head_.method = std::string(req.method_string());
  head_.target = std::string(req.target());
  for (const auto& field : req) head_.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  const ServerOptions& options = owner_.options();
  if (options.screen) {
    if (std::optional<Reply> refusal = options.screen(head_)) return refuse(std::move(*refusal));
  }
  const size_t limit = options.bodyLimit ? options.bodyLimit(head_.path()) : kDefaultBodyLimit;
  const auto length = parser_->content_length();
  if (length && *length > limit) return hand_over(true);
  // A request without a body is complete with its head; one of unknown length may use its limit.
  const size_t expected = parser_->is_done() ? 0 : length ? static_cast<size_t>(*length) : limit;
  // Refused before the body is read: a full queue would only make this one wait for its turn.
  if (owner_.queue_full(expected)) return refuse({kTooManyRequests, {}, ""});
  share_ = owner_.share_of(head_, length ? std::optional<uint64_t>(*length) : std::nullopt);
  // A small body counts as it arrives, so that heads alone hold none of its share; a large one
  // holds what it announced from the start.
  if (!owner_.small_share(share_)) {
    if (!owner_.reserve_bytes(share_, expected)) return refuse({kTooManyRequests, {}, ""});
    reservedBytes_ = expected;
  }
  if (!count_arrived()) return refuse({kTooManyRequests, {}, ""});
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
    if (!self->count_arrived()) return self->refuse({kTooManyRequests, {}, ""});
    if (!self->parser_->is_done()) return self->read_body();
    self->hand_over(false);
  });
}

void Connection::refuse(Reply reply) {
  give_back_bytes();
  parser_.reset();
  drain();
  write(std::move(reply));
}

void Connection::hand_over(bool tooLarge) {
  if (owner_.stopping()) return close();
  stream_.expires_never();
  std::string body = tooLarge ? std::string() : std::move(parser_->get().body());
  parser_.reset();
  const size_t reserved = std::exchange(reservedBytes_, 0);
  const size_t bodyBytes = body.size();
  auto exchange = std::make_shared<ServedExchange>(owner_, shared_from_this(), std::move(head_), std::move(body),
                                                   tooLarge, share_, reserved);
  drain();
  if (!owner_.deliver(exchange, bodyBytes)) exchange->respond({kTooManyRequests, {}, ""});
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
    error_code ignored;
    self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    self->stream_.expires_after(kLingerLimit);
  });
}

void Connection::drain() {
  if (draining_) return;
  draining_ = true;
  discard_.resize(16384);
  drain_more();
}

// Runs until an error: the client's close, a reset, or the end of the linger time.
void Connection::drain_more() {
  stream_.async_read_some(net::buffer(discard_), [self = shared_from_this()](error_code ec, size_t) {
    if (ec) {
      self->gone_ = true;
      return self->close();
    }
    self->drain_more();
  });
}

UniqueFd Connection::take_socket() {
  if (closed_) return UniqueFd();
  closed_ = true;
  give_back_bytes();
  UniqueFd taken(::fcntl(stream_.socket().native_handle(), F_DUPFD_CLOEXEC, 0));
  // Closing our descriptor (never shutting the socket down) leaves the connection to the duplicate;
  // the drain's read ends with it.
  stream_.close();
  if (taken.open()) {
    const int flags = ::fcntl(taken.get(), F_GETFL);
    if (flags < 0 || ::fcntl(taken.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) taken.reset();
  }
  return taken;
}

void Connection::close() {
  give_back_bytes();
  if (closed_) return;
  closed_ = true;
  error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.close();
}

// ---- ServedExchange --------------------------------------------------------------------------

ServedExchange::ServedExchange(Listener& owner, std::shared_ptr<Connection> conn, RequestHead head,
                               std::string body, bool tooLarge, size_t share, size_t reservedBytes)
    : owner_(owner),
      conn_(std::move(conn)),
      method_(std::move(head.method)),
      target_(std::move(head.target)),
      headers_(std::move(head.headers)),
      body_(std::move(body)),
      tooLarge_(tooLarge),
      share_(share),
      reservedBytes_(reservedBytes) {
  owner_.exchange_opened();
}

void ServedExchange::give_back_bytes() {
  if (size_t bytes = reservedBytes_.exchange(0)) owner_.release_bytes(share_, bytes);
}

ServedExchange::~ServedExchange() {
  give_back_bytes();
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

UniqueFd ServedExchange::take_socket() {
  if (answered_.exchange(true)) return UniqueFd();
  give_back_bytes();
  auto taken = std::make_shared<std::promise<UniqueFd>>();
  std::future<UniqueFd> socket = taken->get_future();
  net::post(owner_.io(), [conn = std::move(conn_), taken] { taken->set_value(conn->take_socket()); });
  // A server that stops meanwhile never runs it (the promise is then broken): no socket.
  if (socket.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return UniqueFd();
  try {
    return socket.get();
  } catch (const std::future_error&) {
    return UniqueFd();
  }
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
  const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) return fail(last_error().message());
  protocol_ = endpoint.protocol();
  acceptor_.assign(endpoint.protocol(), fd, ec);
  if (ec) ::close(fd);
  if (!ec) acceptor_.non_blocking(true, ec);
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
  QUELT_RETURN_IF_ERROR(network);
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
  acceptor_.async_wait(tcp::acceptor::wait_read, [this](error_code ec) {
    if (stopping_ || ec == net::error::operation_aborted) return;
    tcp::socket socket(io_);
    if (!ec) {
      const int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)) {
        return accept();
      }
      if (fd < 0) {
        ec = last_error();
      } else {
        socket.assign(*protocol_, fd, ec);
        if (ec) ::close(fd);
      }
    }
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

bool Listener::deliver(const std::shared_ptr<ServedExchange>& exchange, size_t bodyBytes) {
  std::lock_guard lock(mu_);
  // After stop() the handler is gone: the caller's is the last handle, and the exchange is
  // dropped (its connection closed) outside the lock that its destructor takes.
  if (queueClosed_) return true;
  auto& waiting = lane(bodyBytes);
  if (options_.queueLimit > 0 && waiting.size() >= options_.queueLimit) return false;
  waiting.push_back(exchange);
  cv_.notify_all();
  return true;
}

bool Listener::queue_full(size_t bodyBytes) {
  std::lock_guard lock(mu_);
  return options_.queueLimit > 0 && lane(bodyBytes).size() >= options_.queueLimit;
}

size_t Listener::share_of(const RequestHead& head, std::optional<uint64_t> length) const {
  const size_t shares = bytesInFlight_.size() / 2;
  const size_t route = options_.byteShare ? std::min(options_.byteShare(head.path()), shares - 1) : 0;
  const bool small = length && *length <= options_.smallBodyLimit;
  return 2 * route + (small ? 1 : 0);
}

bool Listener::reserve_bytes(size_t share, size_t bytes) {
  std::lock_guard lock(mu_);
  size_t& used = bytesInFlight_[share];
  // `bytes` is at most a path's body limit, so the sum cannot wrap.
  if (options_.bytesInFlightLimit > 0 && used + bytes > options_.bytesInFlightLimit) return false;
  used += bytes;
  return true;
}

void Listener::release_bytes(size_t share, size_t bytes) {
  std::lock_guard lock(mu_);
  bytesInFlight_[share] -= bytes;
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
      cv_.wait(lock, [this] { return !prompt_.empty() || !queue_.empty() || queueClosed_; });
      auto& from = !prompt_.empty() ? prompt_ : queue_;
      if (from.empty()) return;
      next = std::move(from.front());
      from.pop_front();
    }
    next->give_back_bytes();
    // Nobody would read the answer; handling it would only keep the requests behind it waiting.
    if (next->client_gone()) continue;
    // A handler that throws loses its request (the connection closes), never the server.
    try {
      options_.handle(next);
    } catch (const std::exception& e) {
      log_line("%s: %s", options_.name.c_str(), e.what());
    } catch (...) {
      log_line("%s: unknown exception", options_.name.c_str());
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
  QUELT_TRY(listener->open());
  return std::unique_ptr<Server>(std::move(listener));
}

// ---- Kept-alive connections ------------------------------------------------------------------

namespace {

constexpr size_t kKeptHeadLimit = 16 * 1024;

class KeptExchange : public Exchange {
 public:
  KeptExchange(std::string method, std::string target, std::vector<Header> headers, std::string body)
      : method_(std::move(method)), target_(std::move(target)), headers_(std::move(headers)), body_(std::move(body)) {}
  const std::string& method() const override { return method_; }
  const std::string& target() const override { return target_; }
  const std::vector<Header>& headers() const override { return headers_; }
  std::string header(std::string_view name) const override {
    const std::string* value = find_header(headers_, name);
    return value ? *value : std::string();
  }
  const std::string& body() const override { return body_; }
  bool body_too_large() const override { return false; }
  void respond(Reply reply) override {
    if (!reply_) reply_ = std::move(reply);
  }
  std::optional<Reply>& reply() { return reply_; }

 private:
  std::string method_, target_;
  std::vector<Header> headers_;
  std::string body_;
  std::optional<Reply> reply_;
};

// One socket's waits: the receive limit is set only when it changes.
class KeptSocket {
 public:
  explicit KeptSocket(UniqueFd fd) : fd_(std::move(fd)) {}

  void wait_at_most(std::chrono::milliseconds limit) {
    limit = std::max(limit, std::chrono::milliseconds(1));
    if (limit == receiveLimit_) return;
    receiveLimit_ = limit;
    set_limit(SO_RCVTIMEO, limit);
  }
  void send_limit(std::chrono::milliseconds limit) { set_limit(SO_SNDTIMEO, limit); }

  // Bytes appended to `into`; 0 at the client's end, -1 on a failure or when the limit passed.
  ssize_t receive(std::string& into) {
    char chunk[16384];
    for (;;) {
      const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) into.append(chunk, static_cast<size_t>(n));
      return n;
    }
  }
  bool send(std::string_view bytes) { return write_all(fd_.get(), bytes, {.socket = true}) == 0; }

 private:
  void set_limit(int option, std::chrono::milliseconds limit) {
    const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(usec / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(usec % 1000000);
    (void)::setsockopt(fd_.get(), SOL_SOCKET, option, &tv, sizeof tv);
  }

  UniqueFd fd_;
  std::chrono::milliseconds receiveLimit_{-1};
};

std::string reply_bytes(const Reply& reply, bool keepAlive) {
  const auto status = bhttp::int_to_status(reply.status);
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(bhttp::obsolete_reason(status)) + "\r\n";
  for (const Header& h : reply.headers) out += h.name + ": " + h.value + "\r\n";
  // These carry no body, and no length either.
  const bool bodiless = reply.status < 200 || reply.status == 204 || reply.status == 304;
  if (!bodiless) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  out += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  if (!bodiless) out += reply.body;
  return out;
}

}  // namespace

void serve_kept_alive(UniqueFd socket, const Exchange& first, const KeptAliveOptions& options) {
  KeptSocket conn(std::move(socket));
  conn.send_limit(options.replyLimit);
  // Answers `exchange`; false when the connection ends with it.
  auto answer = [&](KeptExchange& exchange, bool keepAlive) {
    options.handle(exchange);
    if (!exchange.reply()) return false;
    return conn.send(reply_bytes(*exchange.reply(), keepAlive)) && keepAlive;
  };
  {
    KeptExchange opening(first.method(), first.target(), first.headers(), first.body());
    if (!answer(opening, true)) return;
  }
  std::string pending;  // received, not yet parsed: the start of the next request
  for (;;) {
    bhttp::request_parser<ArrivedStringBody> parser;
    parser.header_limit(kKeptHeadLimit);
    parser.body_limit(options.bodyLimit);
    parser.eager(true);
    std::optional<Clock::time_point> deadline;  // from the request's first byte
    while (!parser.is_done()) {
      if (!pending.empty()) {
        if (!deadline) deadline = Clock::now() + options.requestLimit;
        error_code ec;
        const size_t used = parser.put(net::buffer(pending), ec);
        pending.erase(0, used);
        if (ec == bhttp::error::body_limit) {
          (void)conn.send(reply_bytes({413, {}, ""}, false));
          return;
        }
        if (ec && ec != bhttp::error::need_more) {
          (void)conn.send(reply_bytes({400, {}, ""}, false));
          return;
        }
        if (!ec && used > 0) continue;
      }
      if (deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
        if (left.count() <= 0) return;
        conn.wait_at_most(left);
      } else {
        conn.wait_at_most(options.idleLimit);
      }
      if (conn.receive(pending) <= 0) return;
    }
    RequestHead head;
    const auto& req = parser.get();
    head.method = std::string(req.method_string());
    head.target = std::string(req.target());
    for (const auto& field : req) head.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    const bool keepAlive = req.keep_alive();
    if (options.screen) {
      if (std::optional<Reply> refusal = options.screen(head)) {
        (void)conn.send(reply_bytes(*refusal, false));
        return;
      }
    }
    KeptExchange exchange(std::move(head.method), std::move(head.target), std::move(head.headers),
                          std::move(parser.get().body()));
    if (!answer(exchange, keepAlive)) return;
  }
}

void stop_in_background(std::unique_ptr<Server> server) {
  if (!server) return;
  std::shared_ptr<Server> shared(std::move(server));
  Status started = spawn_named_detached("quelt-http-stop", [shared] { shared->stop(); });
  // No thread to spare: stop here rather than leave the port open.
  if (!started) shared->stop();
}

}  // namespace quelt_lib::core::http
