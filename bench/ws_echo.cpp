// WebSocket echo round trips on loopback: our client and server (net/websocket) against a bare
// Boost.Beast client and echo server written here, over one connection each, in turns. A round
// sends one message and waits for its echo; each run times `count` rounds. 1 KiB and 64 KiB.
//   bench_ws_echo [rounds]
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "core/loopback.hpp"
#include "net/websocket.hpp"
#include "rounds.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ws = quelt_lib::net::ws;
namespace core = quelt_lib::core;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Returns a socket that is already listening and puts its port in the argument. Because it listens
// before the server thread starts, a client can connect at once: the kernel queues the connection
// until the thread accepts it.
core::UniqueFd listen_loopback(uint16_t& port) {
  auto bound = core::bind_free_loopback_port(port);
  if (!bound.ok() || ::listen(bound->get(), 4) != 0) {
    std::fprintf(stderr, "no loopback port\n");
    std::exit(1);
  }
  return std::move(*bound);
}

// The bare pair: blocking Beast on both sides, the server on a thread of its own.
class BareEcho {
 public:
  BareEcho() : client_(ioc_) {
    uint16_t port = 0;
    core::UniqueFd listener = listen_loopback(port);
    // release() gives up ownership of the descriptor here, and the acceptor built from it inside
    // the thread closes it.
    server_ = std::thread([this, fd = listener.release()] {
      asio::io_context ioc;
      tcp::acceptor acceptor(ioc, tcp::v4(), fd);
      websocket::stream<tcp::socket> ws(acceptor.accept());
      ws.next_layer().set_option(tcp::no_delay(true));
      // Without automatic fragmenting a message goes out as a single frame, so the 64 KiB case
      // isn't measuring Beast's splitting. The client side sets the same.
      ws.auto_fragment(false);
      ws.read_message_max(size_t{16} << 20);
      ws.accept();
      beast::flat_buffer buffer;
      beast::error_code ec;
      while (true) {
        ws.read(buffer, ec);
        if (ec) return;
        // Answers in the kind the message came in, text or binary.
        ws.text(ws.got_text());
        ws.write(buffer.data(), ec);
        if (ec) return;
        // read() appends to the buffer, so the echoed bytes must go before the next message or
        // they would be sent again with it.
        buffer.consume(buffer.size());
      }
    });
    client_.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    // Turns off Nagle's algorithm, which could otherwise hold back small writes and add waiting
    // time to the round trip. The server sets it on its own socket too.
    client_.next_layer().set_option(tcp::no_delay(true));
    client_.auto_fragment(false);
    client_.handshake("127.0.0.1", "/");
  }
  // The close makes the server's pending read end with an error, which leaves its loop, and only
  // then can join() return.
  ~BareEcho() {
    client_.close(websocket::close_code::normal);
    beast::flat_buffer drain;
    beast::error_code ec;
    client_.read(drain, ec);
    server_.join();
  }

  // One round trip, checked by length and not by content. The buffer must be emptied at the end:
  // with 1,024 bytes left over, the next 1,024-byte echo would make 2,048 and abort.
  void round(const std::string& message) {
    client_.binary(true);
    client_.write(asio::buffer(message));
    client_.read(buffer_);
    if (buffer_.size() != message.size()) std::abort();
    buffer_.consume(buffer_.size());
  }

 private:
  asio::io_context ioc_;
  websocket::stream<tcp::socket> client_;
  beast::flat_buffer buffer_;
  std::thread server_;
};

// Ours: net's client, and net's server side echoing on a thread of its own.
class OurEcho {
 public:
  OurEcho() {
    uint16_t port = 0;
    core::UniqueFd listener = listen_loopback(port);
    // The thread's closure owns the listening socket, so it stays open until the server loop has
    // ended. A move-only capture is fine here because std::thread moves its callable.
    server_ = std::thread([this, fd = std::move(listener)] {
      core::UniqueFd accepted(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
      ws::AcceptOptions options;
      options.name = "bench-ws-server";
      auto server = ws::accept(std::move(accepted), "", options);
      if (!server.ok()) std::abort();
      while (true) {
        ws::ReadResult got = (*server)->read(std::chrono::seconds(30));
        // Any result other than a message ends the thread, the client's close included; the
        // destructor's join() depends on this.
        if (got.status != ws::ReadStatus::Message) return;
        if (!(*server)->send(std::move(got.message), std::chrono::seconds(30)).ok()) return;
      }
    });
    ws::ConnectOptions options;
    options.name = "bench-ws-client";
    auto client = ws::connect("ws://127.0.0.1:" + std::to_string(port) + "/", options);
    if (!client.ok()) {
      std::fprintf(stderr, "connect: %s\n", client.error().c_str());
      std::exit(1);
    }
    client_ = std::move(*client);
  }
  // Closes first, then reads for up to 5 s to take in the server's side of the close, and joins
  // last, since the server thread leaves its loop only once its read stops giving messages.
  ~OurEcho() {
    client_->close();
    client_->read(std::chrono::seconds(5));
    server_.join();
  }

  void round(const std::string& message) {
    if (!client_->send_binary(message, std::chrono::seconds(30)).ok()) std::abort();
    ws::ReadResult got = client_->read(std::chrono::seconds(30));
    if (got.status != ws::ReadStatus::Message || got.message.data.size() != message.size()) {
      std::fprintf(stderr, "echo failed (%d): %s\n", static_cast<int>(got.status), got.error.c_str());
      std::abort();
    }
  }

 private:
  std::unique_ptr<ws::Connection> client_;
  std::thread server_;
};

// Times the whole loop and divides, so the clock is read twice per run and not once per message:
// 2,000 rounds in 50 ms come out as 25 us each.
template <class Echo>
double microseconds_per_round(Echo& echo, const std::string& message, int count) {
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) echo.round(message);
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / count;
}

// Both sides send the same message over connections that stay open between runs, so connecting and
// the handshake are outside the timed part. The name labels both the medians and the ratio.
void bench(const char* name, size_t size, int count, double goal, int rounds, BareEcho& bare, OurEcho& ours) {
  const std::string message(size, 'm');
  quelt_bench::Pairs pairs = quelt_bench::run_pairs(
      rounds, [&] { return microseconds_per_round(ours, message, count); },
      [&] { return microseconds_per_round(bare, message, count); });
  std::printf("%s: ours median %.1f us, bare Beast median %.1f us per round trip\n", name,
              quelt_bench::median_of(pairs.ours), quelt_bench::median_of(pairs.baseline));
  quelt_bench::print_ratio(name, pairs, goal, quelt_bench::Better::Lower);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  // Comes before the two echo pairs because their constructors start the server threads, and on
  // Linux a new thread inherits the CPU affinity of the one that creates it.
  quelt_bench::keep_on_two_cpus();
  BareEcho bare;
  OurEcho ours;
  // A small echo is mostly the reader's interruptible wait, which the bare reader does not have.
  bench("ws_echo_1k", 1024, 2000, 1.3, rounds, bare, ours);
  // Fewer rounds, as each carries 64 times the data: 400 x 64 KiB is 25 MiB each way, against
  // about 2 MiB for 2,000 x 1 KiB.
  bench("ws_echo_64k", 64 * 1024, 400, 1.1, rounds, bare, ours);
  return 0;
}
