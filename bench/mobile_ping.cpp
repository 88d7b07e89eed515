// Phone ping→pong round trips through the gateway (page peek, net's server, the session loop and
// its outbound queue) against a bare Boost.Beast server that answers each message with the same
// pong, both driven by one bare Beast client, in turns. Nothing on the way may wait for the loop's
// 20 ms read limit, or a round trip would cost that much.
//   bench_mobile_ping [rounds]
#include <stdlib.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "core/loopback.hpp"
#include "mobile/creds.hpp"
#include "mobile/gateway.hpp"
#include "phone_client.hpp"
#include "rounds.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace core = quelt_lib::core;
namespace mobile = quelt_lib::mobile;
using quelt_bench::Phone;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int kTrips = 10000;
const std::string kPing = R"({"type":"ping"})";
const std::string kPong = R"({"type":"pong"})";

// Answers every message with the pong, blocking Beast on a thread of its own.
class BarePong {
 public:
  BarePong() {
    uint16_t port = 0;
    auto bound = core::bind_free_loopback_port(port);
    if (!bound.ok() || ::listen(bound->get(), 4) != 0) std::exit(1);
    port_ = port;
    server_ = std::thread([fd = bound->release()] {
      asio::io_context ioc;
      tcp::acceptor acceptor(ioc, tcp::v4(), fd);
      websocket::stream<tcp::socket> ws(acceptor.accept());
      ws.next_layer().set_option(tcp::no_delay(true));
      ws.auto_fragment(false);
      ws.accept();
      beast::flat_buffer buffer;
      beast::error_code ec;
      while (true) {
        ws.read(buffer, ec);
        if (ec) return;
        buffer.consume(buffer.size());
        ws.text(true);
        ws.write(asio::buffer(kPong), ec);
        if (ec) return;
      }
    });
    phone_ = std::make_unique<Phone>(port_);
  }
  ~BarePong() {
    phone_.reset();
    server_.join();
  }
  Phone& phone() { return *phone_; }

 private:
  uint16_t port_ = 0;
  std::thread server_;
  std::unique_ptr<Phone> phone_;
};

// The gateway with no app behind it: a ping needs none.
class Gateway : public quelt_bench::GatewayOnLoopback {
 public:
  Gateway() : GatewayOnLoopback({std::make_shared<mobile::MobileState>(), nullptr, nullptr}) {}
};

double microseconds_per_trip(Phone& phone) {
  const auto start = Clock::now();
  for (int i = 0; i < kTrips; ++i) {
    if (phone.exchange(kPing) != kPong) {
      std::fprintf(stderr, "no pong\n");
      std::exit(1);
    }
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kTrips;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
  quelt_bench::keep_on_two_cpus();
  // The credentials the gateway reads go to a folder of the bench's own.
  char dir[] = "/tmp/quelt-bench-mobile-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 1;
  ::setenv("XDG_DATA_HOME", dir, 1);
  {
    BarePong bare;
    Gateway gateway;
    quelt_bench::Pairs pairs = quelt_bench::run_pairs(
        rounds, [&] { return microseconds_per_trip(gateway.phone()); }, [&] { return microseconds_per_trip(bare.phone()); });
    std::printf("mobile ping: gateway median %.1f us, bare Beast median %.1f us per round trip\n",
                quelt_bench::median_of(pairs.ours), quelt_bench::median_of(pairs.baseline));
    quelt_bench::print_ratio("mobile_ping_pong", pairs, 1.3, quelt_bench::Better::Lower);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
