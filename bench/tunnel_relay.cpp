// A visitor's requests through the test relay's public side and the tunnel link (net's client,
// the session, its queues and the HTTP worker) to a local server, beside the same requests with
// the relay bridging the visitor's bytes straight to that server, in turns. Both pay the relay and
// the local server; only our framing, queues and polling differ. Figures: the time of one 256 MiB
// response, and the p50 of 2,000 small GETs (each on a connection of its own, as a browser's
// first request would be).
//   bench_tunnel_relay [rounds]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/fd.hpp"
#include "core/fs.hpp"
#include "rounds.hpp"
#include "state/app_state.hpp"
#include "support/raw_peer.hpp"
#include "support/test_relay.hpp"
#include "tunnel/tunnel_start.hpp"
#include "tunnel/tunnel_state.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using quelt_lib::core::UniqueFd;

constexpr size_t kBulk = size_t{256} << 20;
constexpr int kSmall = 2000;
const std::string kSmallBody = "<!doctype html><title>ok</title>";

// The local server: "/big" answers kBulk bytes, anything else a small page; one request per
// connection, as the link's worker asks for.
class LocalServer {
 public:
  LocalServer() {
    thread_ = std::thread([this] {
      while (!stopping_) {
        UniqueFd fd = listener_.accept(50ms);
        if (!fd.open()) continue;
        serve(fd.get());
      }
    });
  }
  ~LocalServer() {
    stopping_ = true;
    thread_.join();
  }
  uint16_t port() const { return listener_.port(); }

 private:
  static void write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return;
      data += n;
      size -= static_cast<size_t>(n);
    }
  }
  void serve(int fd) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      head.append(buffer, static_cast<size_t>(n));
    }
    const bool big = head.starts_with("GET /big ");
    const size_t length = big ? kBulk : kSmallBody.size();
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(length) +
                               "\r\nConnection: close\r\n\r\n";
    write_all(fd, answer.data(), answer.size());
    if (!big) {
      write_all(fd, kSmallBody.data(), kSmallBody.size());
    } else {
      for (size_t sent = 0; sent < kBulk; sent += chunk_.size()) write_all(fd, chunk_.data(), chunk_.size());
    }
    ::shutdown(fd, SHUT_WR);
    // Let the reader take the end before the socket goes.
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
  }

  quelt_test::Listener listener_;
  std::string chunk_ = std::string(size_t{1} << 20, 'x');
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// One visitor's request to the relay's public side for `sub`; the bytes that came back.
size_t fetch(uint16_t relayPort, const std::string& sub, const std::string& path) {
  quelt_test::RawPeer peer = quelt_test::RawPeer::connect(relayPort);
  peer.write("GET " + path + " HTTP/1.1\r\nHost: " + sub + ".localhost\r\n\r\n");
  std::vector<char> buffer(256 * 1024);
  size_t total = 0;
  for (;;) {
    const ssize_t n = ::recv(peer.fd(), buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  return total;
}

double bulk_seconds(uint16_t relayPort, const std::string& sub) {
  const auto start = Clock::now();
  const size_t got = fetch(relayPort, sub, "/big");
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  if (got < kBulk) {
    std::fprintf(stderr, "%s: only %zu bytes of the bulk response\n", sub.c_str(), got);
    std::exit(1);
  }
  return s;
}

double small_p50_us(uint16_t relayPort, const std::string& sub) {
  std::vector<double> us;
  us.reserve(kSmall);
  for (int i = 0; i < kSmall; ++i) {
    const auto start = Clock::now();
    const size_t got = fetch(relayPort, sub, "/small");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (got < kSmallBody.size()) {
      std::fprintf(stderr, "%s: small request %d failed\n", sub.c_str(), i);
      std::exit(1);
    }
  }
  std::sort(us.begin(), us.end());
  return us[us.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::filesystem::path home =
      std::filesystem::temp_directory_path() / ("quelt-bench-tunnel-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
  std::filesystem::create_directories(home / "run");
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
  (void)quelt_lib::core::prepare_app_data_dir();

  LocalServer local;
  quelt_test::TestRelayOptions options;
  options.recordTunnel = false;
  options.rawBridge = {{"raw", local.port()}};
  quelt_test::TestRelay relay(options);

  auto app = std::make_shared<quelt_lib::AppState>(quelt_lib::Config{});
  auto state = std::make_shared<quelt_lib::tunnel::TunnelState>();
  {
    quelt_lib::Settings& s = app->config.value.settings;
    s.mobileRelayEnabled = true;
    s.tunnelEnabled = true;
    s.mobileRelayUrl = relay.url();
    s.tunnelMappings = {{"1", "web", local.port(), true}};
  }
  quelt_lib::tunnel::start_tunnel_link_with(*app, *state);
  for (int i = 0; i < 500 && !state->online->load(); ++i) std::this_thread::sleep_for(10ms);
  if (!state->online->load()) {
    std::fprintf(stderr, "the tunnel link did not come online\n");
    return 1;
  }

  std::printf("tunnel relay: %d rounds, bulk %zu MiB, %d small GETs per round\n", rounds, kBulk >> 20, kSmall);
  const uint16_t port = relay.port();
  quelt_bench::Pairs bulk = quelt_bench::run_pairs(
      rounds, [&] { return bulk_seconds(port, "web"); }, [&] { return bulk_seconds(port, "raw"); });
  std::printf("  bulk   ours median %.3f s   raw bridge median %.3f s\n", quelt_bench::median_of(bulk.ours),
              quelt_bench::median_of(bulk.baseline));
  quelt_bench::print_ratio("tunnel_bulk_256MiB", bulk, 1.3, quelt_bench::Better::Lower);

  quelt_bench::Pairs small = quelt_bench::run_pairs(
      rounds, [&] { return small_p50_us(port, "web"); }, [&] { return small_p50_us(port, "raw"); });
  std::printf("  small  ours p50 median %.1f us   raw bridge p50 median %.1f us\n", quelt_bench::median_of(small.ours),
              quelt_bench::median_of(small.baseline));
  quelt_bench::print_ratio("tunnel_small_get_p50", small, 2.0, quelt_bench::Better::Lower);

  state->generation->fetch_add(1);
  std::this_thread::sleep_for(200ms);
  std::filesystem::remove_all(home);
  return 0;
}
