#include "net/websocket.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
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
// The network thread takes over the I/O once no caller has waited on the connection for this
// long; a caller that comes back sooner finds it still free.
constexpr std::chrono::milliseconds kHandOver{2};
// The network thread looks for callers that want the I/O back at least this often.
constexpr std::chrono::milliseconds kNetworkTurn{100};
constexpr const char* kTimedOutError = "WebSocket 连接超时";
// Beast asks for this much room before a message's first frame header is read.
constexpr size_t kFirstReadBytes = 1536;
// A message is read into a string reserved for the size of the one before, up to this.
constexpr size_t kReserveLimit = 64 * 1024;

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

// The stream under Beast: a TCP socket whose writes complete on the calling thread when the socket
// has room, without a trip through the io_context's queue (each trip there costs an epoll_wait).
// Bound to the io_context's own executor type: the type-erased default costs each operation.
using TcpSocket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;
using TlsStream = asio::ssl::stream<TcpSocket&>;

// A reader may also let the next read wait on its own thread, in a poll of the socket and `wake`,
// instead of in the io_context: in ping-pong the io_context's first try always finds nothing yet,
// and its wait costs a trip through the reactor. A two-entry ppoll wakes sooner than an epoll set
// of the same two (measured here: a loopback round trip about a tenth shorter).
// With TLS every operation goes through the TLS stream's own asynchronous I/O: its records may
// hold more than the socket shows, and a partial synchronous write would lose the rest of one.
class Socket {
 public:
  using executor_type = TcpSocket::executor_type;
  Socket(asio::io_context& ioc, int wake) : socket_(ioc.get_executor()), wake_(wake) {}

  TcpSocket& next_layer() { return socket_; }
  executor_type get_executor() { return socket_.get_executor(); }

  void use_tls(asio::ssl::context& context) { tls_ = std::make_unique<TlsStream>(socket_, context); }
  TlsStream* tls() { return tls_.get(); }

  // Once the socket is connected: reads may wait in place from now on.
  void watch() { watching_ = wake_ >= 0 && socket_.is_open() && !tls_; }
  bool can_wait_in_place() const { return watching_; }

  // The next read (only that one) waits in place until `deadline`.
  void wait_in_place(std::chrono::steady_clock::time_point deadline) { waitUntil_ = deadline; }
  void stop_waiting_in_place() { waitUntil_.reset(); }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    if (tls_) {
      tls_->async_read_some(buffers, std::forward<Handler>(handler));
      return;
    }
    if (waitUntil_) {
      const auto deadline = *waitUntil_;
      waitUntil_.reset();
      if (wait_readable(deadline)) {
        error_code ec;
        const size_t n = socket_.read_some(buffers, ec);
        // As with writes, Beast takes this completion as a continuation.
        if (ec != asio::error::would_block) return handler(ec, n);
      }
    }
    socket_.async_read_some(buffers, std::forward<Handler>(handler));
  }

  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    if (tls_) {
      tls_->async_write_some(buffers, std::forward<Handler>(handler));
      return;
    }
    // Beast's operations take a completion inside their own start as a continuation: the handler
    // runs here, on the caller's thread.
    error_code ec;
    const size_t n = socket_.write_some(buffers, ec);
    if (ec == asio::error::would_block) {
      socket_.async_write_some(buffers, std::forward<Handler>(handler));
      return;
    }
    handler(ec, n);
  }

  template <class Buffers>
  size_t read_some(const Buffers& buffers, error_code& ec) {
    return tls_ ? tls_->read_some(buffers, ec) : socket_.read_some(buffers, ec);
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers, error_code& ec) {
    return tls_ ? tls_->write_some(buffers, ec) : socket_.write_some(buffers, ec);
  }

 private:
  // True when the socket has something to read (or has failed); false by the deadline, or when
  // another thread posted work (`wake` written), which the io_context then runs.
  bool wait_readable(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec limit{static_cast<time_t>(seconds.count()),
                         static_cast<long>(std::chrono::nanoseconds(left - seconds).count())};
    pollfd watched[2] = {{socket_.native_handle(), POLLIN, 0}, {wake_, POLLIN, 0}};
    const int n = ::ppoll(watched, 2, &limit, nullptr);
    if (n <= 0) return false;
    if (watched[1].revents != 0) {
      uint64_t count;
      [[maybe_unused]] const ssize_t drained = ::read(wake_, &count, sizeof count);
      return false;
    }
    return watched[0].revents != 0;
  }

  TcpSocket socket_;
  std::unique_ptr<TlsStream> tls_;
  const int wake_;
  bool watching_ = false;
  std::optional<std::chrono::steady_clock::time_point> waitUntil_;
};

template <class Handler>
void async_teardown(beast::role_type role, Socket& socket, Handler&& handler) {
  if (TlsStream* tls = socket.tls()) {
    tls->async_shutdown(std::forward<Handler>(handler));
    return;
  }
  websocket::async_teardown(role, socket.next_layer(), std::forward<Handler>(handler));
}

[[maybe_unused]] void teardown(beast::role_type role, Socket& socket, error_code& ec) {
  websocket::teardown(role, socket.next_layer(), ec);
}

}  // namespace

struct Connection::Impl {
  explicit Impl(const Options& o) : options(o), ws(ioc, wake.get()) {}
  ~Impl() {
    {
      std::lock_guard<std::mutex> lock(driveMu);
      stopping = true;
    }
    networkTurn.notify_all();
    ioc.stop();
    if (thread.joinable()) thread.join();
  }

  TcpSocket& socket() { return ws.next_layer().next_layer(); }

  core::Status start_thread() {
    lastCaller = std::chrono::steady_clock::now();
    auto started = core::spawn_named(options.name, [this] { run_network(); });
    QUELT_RETURN_IF_ERROR(started);
    thread = std::move(*started);
    return {};
  }

  // Whoever runs the I/O holds the drive: a caller inside read() (or a send, or the end), else,
  // once callers have left it alone for kHandOver, the network thread. One at a time, so the
  // stream's handlers never run on two threads at once.

  // Takes the drive for a caller by `deadline`, asking the network thread to let go of it.
  bool take_drive(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(driveMu);
    ++callersWaiting;
    bool asked = false;
    while (driver != Driver::None) {
      if (driver == Driver::Network && !asked) {
        post([] {});  // ends the network thread's wait for I/O
        asked = true;
      }
      if (callerTurn.wait_until(lock, deadline) == std::cv_status::timeout && driver != Driver::None) {
        --callersWaiting;
        return false;
      }
    }
    --callersWaiting;
    driver = Driver::Caller;
    return true;
  }

  bool try_take_drive() {
    std::lock_guard<std::mutex> lock(driveMu);
    if (driver != Driver::None || callersWaiting > 0) return false;
    driver = Driver::Caller;
    return true;
  }

  void give_drive() {
    bool others;
    {
      std::lock_guard<std::mutex> lock(driveMu);
      driver = Driver::None;
      lastCaller = std::chrono::steady_clock::now();
      others = callersWaiting > 0;
    }
    if (others) callerTurn.notify_all();
  }

  // Hands `work` to whoever holds the drive.
  template <class Work>
  void post(Work work) {
    asio::post(ioc, std::move(work));
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake.get(), &one, sizeof one);
  }

  // Runs the I/O on the calling thread until `done` holds (checked under mu) or `deadline`. A
  // `reader` starting the read of a message waits for it in place when nothing else can need the
  // io_context meanwhile: no write under way, no close begun, no keep-alive timer.
  template <class Done>
  void drive_until(Done done, std::chrono::steady_clock::time_point deadline, bool reader = false) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (done()) return;
    }
    if (!take_drive(deadline)) return;
    const bool mayWaitInPlace = reader && ws.next_layer().can_wait_in_place() && options.keepAlive.count() == 0;
    while (!ioc.stopped()) {
      bool inPlace;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (done()) break;
        inPlace = mayWaitInPlace && readDue && !writing && !closeWanted;
      }
      if (inPlace) {
        ws.next_layer().wait_in_place(deadline);
        start_due_read();
        ws.next_layer().stop_waiting_in_place();
        // A message came (the next read is due again): done. Else (nothing by the deadline, a
        // post, part of a message) the read goes on through the io_context.
        if (readDue) break;
        continue;
      }
      start_due_read();
      // Nothing ran: the deadline passed (or the io_context stopped).
      if (ioc.run_one_until(deadline) == 0) break;
    }
    give_drive();
  }

  // Starts the queue's writer: at once when the drive is free (the first bytes then go out on
  // this thread), else through whoever holds it.
  void kick_writer() {
    if (!ioc.get_executor().running_in_this_thread() && try_take_drive()) {
      // The next read is left to the reader (or the network thread): a reader waits for it in place.
      write_next();
      bool pending;
      {
        std::lock_guard<std::mutex> lock(mu);
        pending = writing;
      }
      // A write the socket took at once has completed already; only one left waiting needs a turn.
      if (pending) ioc.poll();
      give_drive();
    } else {
      post([this] { write_next(); });
    }
  }

  void run_network() {
    std::unique_lock<std::mutex> lock(driveMu);
    while (!stopping) {
      const auto idle = std::chrono::steady_clock::now() - lastCaller;
      if (driver != Driver::None || callersWaiting > 0) {
        // A caller inside read() may hold the drive for long; look again now and then, not often.
        networkTurn.wait_for(lock, kNetworkTurn / 5);
        continue;
      }
      if (idle < kHandOver) {
        networkTurn.wait_for(lock, kHandOver - idle);
        continue;
      }
      driver = Driver::Network;
      lock.unlock();
      start_due_read();
      ioc.run_one_for(kNetworkTurn);
      lock.lock();
      driver = Driver::None;
      if (callersWaiting > 0) callerTurn.notify_all();
    }
  }

  // Everything below runs on the thread that holds the drive.

  void configure() {
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = options.handshakeLimit;
    limits.idle_timeout = options.keepAlive.count() > 0 ? 2 * options.keepAlive : websocket::stream_base::none();
    limits.keep_alive_pings = options.keepAlive.count() > 0;
    ws.set_option(limits);
    ws.read_message_max(options.maxMessage);
    ws.auto_fragment(false);
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close) controlsReceived.fetch_add(1, std::memory_order_relaxed);
    });
    // A client masks what it sends into this buffer: one write per 64 KiB instead of per 4 KiB.
    ws.write_buffer_bytes(64 * 1024);
    error_code ignored;
    socket().set_option(tcp::no_delay(true), ignored);
    // Sync calls on it say "would block" rather than wait: Socket relies on that.
    socket().non_blocking(true, ignored);
  }

  CloseReason peer_reason() const {
    const websocket::close_reason& got = ws.reason();
    return {static_cast<uint16_t>(got.code), std::string(got.reason.data(), got.reason.size())};
  }

  // How an operation's error ends the connection: once the peer's close frame has come, the
  // closing handshake ended it, whichever operation saw the socket go first.
  ReadResult ended_by(const error_code& ec) const {
    if (ec == websocket::error::closed || ws.reason().code != websocket::close_code::none) {
      return {ReadStatus::Closed, {}, peer_reason(), {}};
    }
    return {ReadStatus::Failed, {}, {}, describe(ec)};
  }

  // The read after a message starts on the driver's next turn rather than in its handler: a
  // reader's reply then goes out before the read's first try, which mostly finds nothing yet.
  void start_due_read() {
    if (!readDue) return;
    readDue = false;
    start_read();
  }

  // The message is read straight into the string that the reader is handed.
  void start_read() {
    incomingBuffer.emplace(incoming);
    ws.async_read(*incomingBuffer, [this](const error_code& ec, size_t) { on_read(ec); });
  }

  void on_read(const error_code& ec) {
    if (ec) {
      finish(ended_by(ec));
      return;
    }
    Message message{ws.got_text() ? Kind::Text : Kind::Binary, std::move(incoming)};
    incoming.clear();
    // Room for one more like it, so that a run of equal messages grows no string twice; a message
    // keeps no more spare room than its own size.
    const size_t size = message.data.size();
    if (message.data.capacity() > 2 * size) message.data.shrink_to_fit();
    if (size > kFirstReadBytes) incoming.reserve(std::min(size, kReserveLimit));
    bool more;
    {
      std::lock_guard<std::mutex> lock(mu);
      inboxBytes += message.data.size();
      inbox.push_back(std::move(message));
      more = inboxBytes < options.receiveQueueBytes;
      readPaused = !more;
    }
    if (more) readDue = true;
  }

  // Takes the next queued message (or our close) to the wire; one write at a time. A write that
  // completes at once calls back in here: the outer call takes the next message, so a long queue
  // does not nest.
  void write_next() {
    if (inWriteNext) {
      writeAgain = true;
      return;
    }
    inWriteNext = true;
    do {
      writeAgain = false;
      write_one();
    } while (writeAgain);
    inWriteNext = false;
  }

  void write_one() {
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
    bool more = true;
    {
      std::lock_guard<std::mutex> lock(mu);
      const size_t before = outboxBytes;
      outboxBytes -= outbox.front().data.size();
      outbox.pop_front();
      if (sendLowWater > 0 && before > sendLowWater && outboxBytes <= sendLowWater) readInterrupted = true;
      // Nothing left to write: what write_one would find, without taking the lock again.
      if (!ec && outbox.empty() && (!closeWanted || closeStarted)) {
        writing = false;
        more = false;
      }
    }
    writable.notify_all();
    if (ec) finish(ended_by(ec));
    if (more) write_next();
  }

  void on_close(const error_code& ec) {
    // With a read pending the read reports the end (the peer's answer arrives there); without one
    // (the reader fell behind) the close read the answer itself.
    finish(ec ? ended_by(ec) : ReadResult{ReadStatus::Closed, {}, peer_reason(), {}});
    write_next();
  }

  // The first end counts; messages that arrived before it are still read.
  void finish(ReadResult how) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (ended) return;
      ended = true;
      end = std::move(how);
    }
    writable.notify_all();
  }

  Options options;
  asio::io_context ioc{1};
  // Between operations (a paused read, no write) there may be nothing pending; the thread stays.
  asio::executor_work_guard<asio::io_context::executor_type> keepRunning{ioc.get_executor()};
  // Written with each post from another thread, so that a reader waiting in place runs it.
  core::UniqueFd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  std::unique_ptr<asio::ssl::context> tlsContext;  // wss:// only; outlives the stream
  websocket::stream<Socket> ws;
  // The opening handshake's; members rather than the handlers' so that no pending handler holds
  // an I/O object past the io_context's services.
  asio::steady_timer handshakeTimer{ioc};
  tcp::resolver resolver{ioc};
  std::thread thread;
  core::http::RequestHead head;
  std::string incoming;  // the message being read (driving thread)
  std::optional<asio::dynamic_string_buffer<char, std::char_traits<char>, std::allocator<char>>> incomingBuffer;
  bool inWriteNext = false;      // driving thread
  bool writeAgain = false;
  bool readDue = false;  // a message was read and the next read is not started yet (driving thread)

  enum class Driver { None, Caller, Network };
  std::mutex driveMu;  // never held while driving, and never with mu
  std::condition_variable callerTurn;   // the drive was let go while callers wait for it
  std::condition_variable networkTurn;  // stopping
  Driver driver = Driver::None;
  int callersWaiting = 0;
  std::chrono::steady_clock::time_point lastCaller;
  bool stopping = false;

  mutable std::mutex mu;
  std::condition_variable writable;  // room in the send queue, or the end (a sender that cannot drive)
  std::deque<Message> inbox;
  size_t inboxBytes = 0;
  bool readPaused = false;
  std::deque<Message> outbox;  // the front is on the wire while `writing`
  size_t outboxBytes = 0;
  size_t sendLowWater = 0;
  bool writing = false;  // a write_next is posted or a write (or our close) is in flight
  std::optional<CloseReason> closeWanted;
  bool closeStarted = false;
  bool ended = false;
  bool pinging = false;  // a ping of ping() is on its way
  bool readInterrupted = false;
  ReadResult end;
  std::atomic<uint64_t> controlsReceived{0};
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() {
  Impl& s = *impl_;
  close(kCloseGoingAway);
  // A peer that does not answer our close holds the caller no longer than this.
  const auto wait = std::min<std::chrono::milliseconds>(s.options.handshakeLimit, std::chrono::milliseconds(500));
  s.drive_until([&] { return s.ended; }, std::chrono::steady_clock::now() + wait);
}

ReadResult Connection::read(std::chrono::milliseconds limit) {
  Impl& s = *impl_;
  s.drive_until([&] { return !s.inbox.empty() || s.ended || s.readInterrupted; },
                 std::chrono::steady_clock::now() + limit, true);
  std::unique_lock<std::mutex> lock(s.mu);
  s.readInterrupted = false;
  if (!s.inbox.empty()) {
    ReadResult got{ReadStatus::Message, std::move(s.inbox.front()), {}, {}};
    s.inbox.pop_front();
    s.inboxBytes -= got.message.data.size();
    if (s.readPaused && !s.ended && s.inboxBytes < s.options.receiveQueueBytes) {
      s.readPaused = false;
      lock.unlock();
      s.post([&s] { s.start_read(); });
    }
    return got;
  }
  if (s.ended) return s.end;
  return {};
}

void Connection::interrupt_read() {
  Impl& s = *impl_;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.readInterrupted = true;
  }
  // Ends a wait in place or in the io_context, so the reader looks at the flag.
  s.post([] {});
}

core::Status Connection::send(Message message, std::chrono::milliseconds wait) {
  Impl& s = *impl_;
  const size_t size = message.data.size();
  // Read from the clock only when the queue is full.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  const bool onDrive = s.ioc.get_executor().running_in_this_thread();
  std::unique_lock<std::mutex> lock(s.mu);
  auto room = [&] {
    return s.ended || s.closeWanted || s.outboxBytes == 0 || s.outboxBytes + size <= s.options.sendQueueBytes;
  };
  while (!room() && !onDrive) {
    const auto now = std::chrono::steady_clock::now();
    if (!deadline) deadline = now + wait;
    if (now >= *deadline) break;
    // Drive the writes ourselves when nobody does, else wait for whoever does.
    lock.unlock();
    const auto step = std::min(*deadline, now + std::chrono::milliseconds(10));
    if (s.try_take_drive()) {
      s.start_due_read();
      s.ioc.run_one_until(step);
      s.give_drive();
      lock.lock();
    } else {
      lock.lock();
      s.writable.wait_until(lock, step, room);
    }
  }
  if (s.ended || s.closeWanted) return core::fail(kClosedError);
  if (!room()) return core::fail(kQueueFullError);
  s.outbox.push_back(std::move(message));
  s.outboxBytes += size;
  if (!s.writing) {
    s.writing = true;
    lock.unlock();
    s.kick_writer();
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
    s.kick_writer();
  }
}

core::Status Connection::ping() {
  Impl& s = *impl_;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.ended || s.closeWanted) return core::fail(kClosedError);
    if (s.pinging) return {};
    s.pinging = true;
  }
  s.post([&s] {
    s.ws.async_ping({}, [&s](const error_code& ec) {
      {
        std::lock_guard<std::mutex> lock(s.mu);
        s.pinging = false;
      }
      if (ec) s.finish(s.ended_by(ec));
    });
  });
  return {};
}

void Connection::set_max_message(size_t bytes) {
  Impl& s = *impl_;
  // Beast reads the limit at each frame header, on the driving thread: set it there.
  while (!s.take_drive(std::chrono::steady_clock::now() + std::chrono::milliseconds(100))) {
  }
  s.ws.read_message_max(bytes);
  s.give_drive();
}

void Connection::set_send_low_water(size_t bytes) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->sendLowWater = bytes;
}

uint64_t Connection::control_frames_received() const {
  return impl_->controlsReceived.load(std::memory_order_relaxed);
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

// Runs the handshake begun by `start` on the calling thread, then hands the connection its
// network thread.
core::Result<std::unique_ptr<Connection>> open_connection(
    std::unique_ptr<Connection::Impl> impl, const std::function<void(std::promise<core::Status>&)>& start) {
  std::promise<core::Status> done;
  std::future<core::Status> handshake = done.get_future();
  start(done);
  while (handshake.wait_for(std::chrono::seconds(0)) != std::future_status::ready) impl->ioc.run_one();
  QUELT_TRY(handshake.get());
  impl->ws.next_layer().watch();
  impl->start_read();
  impl->ioc.poll();
  QUELT_TRY(impl->start_thread());
  return std::make_unique<Connection>(std::move(impl));
}

// The caller's fields on the upgrade request (Host and the WebSocket fields are Beast's).
void set_request_headers(Connection::Impl& s, const ConnectOptions& options) {
  auto headers = options.headers;
  s.ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const core::http::Header& h : headers) req.set(h.name, h.value);
  }));
}

// The client's upgrade on a connected socket; settles `done` and stops the handshake timer.
void start_upgrade(Connection::Impl& s, const std::string& hostField, const std::string& target,
                   std::promise<core::Status>& done) {
  auto response = std::make_shared<websocket::response_type>();
  s.ws.async_handshake(*response, hostField, target, [&s, response, &done](const error_code& ec) {
    s.handshakeTimer.cancel();
    if (ec == websocket::error::upgrade_declined) {
      done.set_value(core::fail("WebSocket 握手被拒绝：HTTP " + std::to_string(response->result_int())));
    } else if (ec) {
      done.set_value(core::fail("WebSocket 握手失败：" + ec.message()));
    } else {
      done.set_value({});
    }
  });
}

// The connection takes over a connected socket of ours, of either family.
core::Status adopt_socket(Connection::Impl& s, core::UniqueFd& socket) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return core::fail("WebSocket 套接字无效");
  }
  error_code ec;
  s.socket().assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), socket.get(), ec);
  if (ec) return core::fail("WebSocket 套接字无效：" + ec.message());
  socket.release();
  return {};
}

}  // namespace

core::Result<std::unique_ptr<Connection>> accept(core::UniqueFd socket, std::string alreadyRead,
                                                 const AcceptOptions& options) {
  auto impl = std::make_unique<Connection::Impl>(options);
  Connection::Impl& s = *impl;
  QUELT_TRY(adopt_socket(s, socket));

  struct Handshake {
    beast::flat_buffer buffer;
    bhttp::request_parser<bhttp::empty_body> parser;
    bhttp::response<bhttp::string_body> refusal;
  };
  auto hs = std::make_shared<Handshake>();
  hs->parser.header_limit(kRequestHeadLimit);
  const size_t copied = asio::buffer_copy(hs->buffer.prepare(alreadyRead.size()), asio::buffer(alreadyRead));
  hs->buffer.commit(copied);
  auto check = options.check;

  return open_connection(std::move(impl), [&s, hs, check](std::promise<core::Status>& done) {
    s.handshakeTimer.expires_after(s.options.handshakeLimit);
    s.handshakeTimer.async_wait([&s](const error_code& ec) {
      if (!ec) s.socket().cancel();
    });
    // Refuses with `reply`, then closes the socket and reports `why`.
    auto refuse = [&s, hs, &done](core::http::Reply reply, std::string why) {
      hs->refusal.result(reply.status);
      for (const core::http::Header& h : reply.headers) hs->refusal.set(h.name, h.value);
      hs->refusal.set(bhttp::field::server, kServerName);
      hs->refusal.set(bhttp::field::connection, "close");
      hs->refusal.body() = std::move(reply.body);
      hs->refusal.prepare_payload();
      bhttp::async_write(s.socket(), hs->refusal, [&s, hs, &done, why](const error_code&, size_t) {
        s.handshakeTimer.cancel();
        error_code ignored;
        s.socket().shutdown(tcp::socket::shutdown_both, ignored);
        s.socket().close(ignored);
        done.set_value(core::fail(why));
      });
    };
    bhttp::async_read(s.socket(), hs->buffer, hs->parser,
                      [&s, hs, check, refuse, &done](const error_code& ec, size_t) {
      if (ec) {
        s.handshakeTimer.cancel();
        done.set_value(core::fail(ec == asio::error::operation_aborted ? std::string(kTimedOutError)
                                                                       : "WebSocket 升级请求无效：" + ec.message()));
        return;
      }
      auto& req = hs->parser.get();
      // A field sent twice is one list (Beast's checks read only the first).
      for (const bhttp::field name : {bhttp::field::connection, bhttp::field::upgrade}) {
        if (req.count(name) < 2) continue;
        std::string joined;
        for (auto [at, end] = req.equal_range(name); at != end; ++at) {
          joined += joined.empty() ? "" : ", ";
          joined += std::string(at->value());
        }
        req.set(name, joined);
      }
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
      s.handshakeTimer.cancel();
      s.configure();
      // Beast's own name and version would go out otherwise.
      s.ws.set_option(websocket::stream_base::decorator(
          [](websocket::response_type& res) { res.set(bhttp::field::server, kServerName); }));
      s.ws.async_accept(req, [&done, hs](const error_code& ec) {
        done.set_value(ec ? core::Status(core::fail("WebSocket 握手失败：" + ec.message())) : core::Status());
      });
    });
  });
}

core::Result<std::unique_ptr<Connection>> connect(std::string_view url, const ConnectOptions& options) {
  auto parsed = boost::urls::parse_uri(url);
  const bool tls = parsed && core::text::ascii_iequals(parsed->scheme(), "wss");
  if (!parsed || (!tls && !core::text::ascii_iequals(parsed->scheme(), "ws")) || parsed->host().empty()) {
    return core::fail("WebSocket 地址无效：" + std::string(url));
  }
  const std::string host = parsed->host_address();
  const std::string port = parsed->has_port() ? std::string(parsed->port()) : (tls ? "443" : "80");
  std::string hostField = std::string(parsed->encoded_host_and_port());
  std::string target = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
  if (parsed->has_query()) target += "?" + std::string(parsed->encoded_query());

  auto impl = std::make_unique<Connection::Impl>(options);
  Connection::Impl& s = *impl;
  if (tls) {
    // The system's trust store, plus what the caller adds; the chain and the host name are checked.
    s.tlsContext = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    error_code ec;
    s.tlsContext->set_default_verify_paths(ec);
    if (!options.extraCaFile.empty()) {
      s.tlsContext->load_verify_file(options.extraCaFile.string(), ec);
      if (ec) return core::fail("WebSocket 无法读取证书：" + ec.message());
    }
    s.tlsContext->set_verify_mode(asio::ssl::verify_peer);
    s.ws.next_layer().use_tls(*s.tlsContext);
    TlsStream& stream = *s.ws.next_layer().tls();
    stream.set_verify_callback(asio::ssl::host_name_verification(host));
    // The server name goes out for names only; an address literal is checked but not sent.
    if (parsed->host_type() == boost::urls::host_type::name &&
        SSL_set_tlsext_host_name(stream.native_handle(), host.c_str()) != 1) {
      return core::fail("WebSocket 无法设置 TLS 主机名");
    }
  }
  set_request_headers(s, options);

  return open_connection(std::move(impl), [&s, host, port, hostField, target](std::promise<core::Status>& done) {
    s.handshakeTimer.expires_after(s.options.handshakeLimit);
    s.handshakeTimer.async_wait([&s](const error_code& ec) {
      if (ec) return;
      s.resolver.cancel();
      error_code ignored;
      s.socket().cancel(ignored);
    });
    auto fail = [&s, &done](std::string why) {
      s.handshakeTimer.cancel();
      done.set_value(core::fail(std::move(why)));
    };
    auto upgrade = [&s, hostField, target, &done] { start_upgrade(s, hostField, target, done); };
    s.resolver.async_resolve(host, port, [&s, upgrade, fail](const error_code& ec, tcp::resolver::results_type found) {
      if (ec) return fail("WebSocket 无法解析主机：" + ec.message());
      asio::async_connect(s.socket(), found, [&s, upgrade, fail](const error_code& ec, const tcp::endpoint&) {
        if (ec) return fail(ec == asio::error::operation_aborted ? std::string(kTimedOutError)
                                                                 : "WebSocket 无法连接：" + ec.message());
        s.configure();
        TlsStream* tls = s.ws.next_layer().tls();
        if (!tls) return upgrade();
        tls->async_handshake(asio::ssl::stream_base::client, [upgrade, fail](const error_code& ec) {
          if (ec) return fail("WebSocket TLS 握手失败：" + ec.message());
          upgrade();
        });
      });
    });
  });
}

core::Result<std::unique_ptr<Connection>> connect_socket(core::UniqueFd socket, std::string host, std::string target,
                                                         const ConnectOptions& options) {
  auto impl = std::make_unique<Connection::Impl>(options);
  Connection::Impl& s = *impl;
  QUELT_TRY(adopt_socket(s, socket));
  set_request_headers(s, options);
  return open_connection(std::move(impl), [&s, host = std::move(host), target = std::move(target)](std::promise<core::Status>& done) {
    s.handshakeTimer.expires_after(s.options.handshakeLimit);
    s.handshakeTimer.async_wait([&s](const error_code& ec) {
      if (ec) return;
      error_code ignored;
      s.socket().cancel(ignored);
    });
    s.configure();
    start_upgrade(s, host, target, done);
  });
}

}  // namespace quelt_lib::net::ws
