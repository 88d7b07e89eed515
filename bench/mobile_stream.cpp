// What a phone waits on in bulk, through the gateway (net's server, the session loop, the phone
// handlers and the outbound queue) beside a bare Boost.Beast server doing the same work on one
// thread, both read by one bare Beast client:
//   - 64 MiB of terminal output in the reader's 16 KiB chunks, from the tab's subscriber backlog to
//     the `data` frames the client reads, the feeder at most 2 MiB ahead; the bare server
//     Base64-frames the same chunks from a channel of its own of that size;
//   - a 256 MiB download, `dlStart` to `dlEnd`; the bare server reads, encodes and sends the file
//     in the same 1 MiB chunks.
//   bench_mobile_stream [rounds]
#include <stdlib.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "config/config.hpp"
#include "core/channel.hpp"
#include "core/ids.hpp"
#include "core/loopback.hpp"
#include "mobile/creds.hpp"
#include "mobile/frames.hpp"
#include "mobile/gateway.hpp"
#include "mobile/handlers.hpp"
#include "phone_client.hpp"
#include "rounds.hpp"
#include "state/app_state.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace core = quelt_lib::core;
namespace mobile = quelt_lib::mobile;
using quelt_bench::Phone;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr size_t kOutputBytes = 64u << 20;
constexpr size_t kReadChunk = 16384;
// Chunks a feeder may be ahead of the phone: 2 MiB, within the gateway's backlog bound.
constexpr size_t kWindowChunks = 128;
constexpr size_t kFileBytes = 256u << 20;
constexpr size_t kDownloadChunk = 1u << 20;
const std::string kTab = "bench-tab";

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::exit(1);
}

const std::string& chunk() {
  static const std::string c = [] {
    std::string s(kReadChunk, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>("agent output \x1b[32mok\x1b[0m\r\n"[i % 26]);
    return s;
  }();
  return c;
}

// One bare Beast server on a thread of its own: each client message starts one job, which writes
// its frames on the same thread.
class Bare {
 public:
  explicit Bare(std::string file) : file_(std::move(file)) {
    uint16_t port = 0;
    auto bound = core::bind_free_loopback_port(port);
    if (!bound.ok() || ::listen(bound->get(), 4) != 0) die("no loopback port");
    server_ = std::thread([this, fd = bound->release()] { serve(fd); });
    phone_ = std::make_unique<Phone>(port);
  }
  ~Bare() {
    phone_.reset();
    server_.join();
  }
  Phone& phone() { return *phone_; }

 private:
  void serve(int fd) {
    asio::io_context ioc;
    tcp::acceptor acceptor(ioc, tcp::v4(), fd);
    websocket::stream<tcp::socket> ws(acceptor.accept());
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.accept();
    ws.text(true);
    beast::flat_buffer buffer;
    beast::error_code ec;
    while (true) {
      ws.read(buffer, ec);
      if (ec) return;
      const std::string asked = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      if (asked == "output") {
        // The same chunks through a channel from a feeding thread, as a tab's reader sends them.
        quelt_lib::pty::Channel<std::string> channel(kWindowChunks);
        std::thread feeder([&] {
          for (size_t sent = 0; sent < kOutputBytes; sent += kReadChunk) channel.send(chunk());
          channel.close_sender();
        });
        std::string c;
        while (channel.receive(c) == quelt_lib::pty::Received::Item) {
          ws.write(asio::buffer(quelt_lib::mobile::data_frame(kTab, c)), ec);
          if (ec) break;
        }
        feeder.join();
      } else {
        std::ifstream in(file_, std::ios::binary);
        std::string block(kDownloadChunk, '\0');
        ws.write(asio::buffer(mobile::dl_start_frame("r", file_, kFileBytes)), ec);
        while (in.read(block.data(), block.size()) || in.gcount() > 0) {
          ws.write(asio::buffer(mobile::dl_chunk_frame("r", file_, std::string_view(block).substr(0, in.gcount()))), ec);
          if (ec) break;
        }
        ws.write(asio::buffer(mobile::dl_end_frame("r", file_)), ec);
      }
      if (ec) return;
    }
  }

  std::string file_;
  std::thread server_;
  std::unique_ptr<Phone> phone_;
};

class Gateway : public quelt_bench::GatewayOnLoopback {
 public:
  Gateway() : GatewayOnLoopback(installed()) {}
  quelt_lib::AppState& app() { return *handles().app; }

 private:
  static mobile::GatewayHandles installed() {
    mobile::install_phone_handlers();
    return {std::make_shared<mobile::MobileState>(), std::make_shared<quelt_lib::AppState>(quelt_lib::Config{}), nullptr};
  }
};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Attached once per run, as a phone that opens the tab: the chunks go to the subscriber the attach
// registered, from a thread like the tab's reader.
double gateway_output(Gateway& g) {
  g.phone().send(R"({"type":"attach","tabId":")" + kTab + "\"}");
  std::function<bool(std::string_view)> send;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (!send && Clock::now() < deadline) {
    std::lock_guard lock(g.app().phoneSubscribers->mu);
    auto it = g.app().phoneSubscribers->value.find(kTab);
    if (it != g.app().phoneSubscribers->value.end() && !it->second.empty()) send = it->second.front().send;
  }
  if (!send) die("the attach registered no subscriber");
  const auto start = Clock::now();
  // A tab's reader is held back by its terminal; here the phone's progress holds it within a window
  // below the backlog's bound (past it the gateway drops the backlog for the tail anew).
  std::atomic<size_t> taken{0};
  std::thread reader([&] {
    size_t i = 0;
    for (size_t sent = 0; sent < kOutputBytes; sent += kReadChunk, ++i) {
      while (i >= taken.load() + kWindowChunks) std::this_thread::yield();
      send(chunk());
    }
  });
  for (size_t n = 0; n < kOutputBytes / kReadChunk; ++n) {
    g.phone().take(1);
    taken.store(n + 1);
  }
  const double s = seconds_since(start);
  reader.join();
  g.phone().send(R"({"type":"detach","tabId":")" + kTab + "\"}");
  return s;
}

double bare_output(Bare& b) {
  const auto start = Clock::now();
  b.phone().send("output");
  b.phone().take(kOutputBytes / kReadChunk);
  return seconds_since(start);
}

double gateway_download(Gateway& g, const std::string& file) {
  const auto start = Clock::now();
  g.phone().send(R"({"type":"fsDownload","reqId":"r","path":")" + file + "\"}");
  if (g.phone().until("\"dlEnd\"") != kFileBytes / kDownloadChunk + 1) die("the download came short");
  return seconds_since(start);
}

double bare_download(Bare& b) {
  const auto start = Clock::now();
  b.phone().send("download");
  if (b.phone().until("\"dlEnd\"") != kFileBytes / kDownloadChunk + 1) die("the bare download came short");
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  char dir[] = "/tmp/quelt-bench-mobile-stream-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 1;
  ::setenv("XDG_DATA_HOME", dir, 1);
  const std::string file = std::string(dir) + "/download.bin";
  {
    std::ofstream out(file, std::ios::binary);
    const std::string block = core::random_bytes(kDownloadChunk);
    for (size_t i = 0; i < kFileBytes / kDownloadChunk; ++i) out.write(block.data(), block.size());
  }
  {
    Bare bare(file);
    Gateway gateway;
    quelt_bench::Pairs output = quelt_bench::run_pairs(
        rounds, [&] { return gateway_output(gateway); }, [&] { return bare_output(bare); });
    std::printf("terminal output, 64 MiB: gateway median %.3f s, bare Beast median %.3f s\n",
                quelt_bench::median_of(output.ours), quelt_bench::median_of(output.baseline));
    quelt_bench::Pairs download = quelt_bench::run_pairs(
        rounds, [&] { return gateway_download(gateway, file); }, [&] { return bare_download(bare); });
    std::printf("download, 256 MiB: gateway median %.3f s, bare Beast median %.3f s\n",
                quelt_bench::median_of(download.ours), quelt_bench::median_of(download.baseline));
    quelt_bench::print_ratio("mobile_terminal_output", output, 1.2, quelt_bench::Better::Lower);
    quelt_bench::print_ratio("mobile_download", download, 1.2, quelt_bench::Better::Lower);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
