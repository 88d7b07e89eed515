// A visitor's requests through the test relay's public side and the tunnel link (net's client,
// the session, its queues and the HTTP worker) to a local server, beside the same requests with
// the relay bridging the visitor's bytes straight to that server, in turns. Both pay the relay and
// the local server; only our framing, queues and polling differ. Figures: the time of one 256 MiB
// response, and the p50 of 2,000 small GETs (each on a connection of its own, as a browser's
// first request would be).
// The bulk response is also timed through a bare link: the least code that speaks the link's
// protocol (one thread, 16 KiB reads, each masked into one frame and sent at once). Every byte
// of a link is masked by the desktop and unmasked by the relay's one reader, which the raw bridge
// never pays, so the bulk goal is against the bare link and the raw bridge's ratio is a reference.
//   bench_tunnel_relay [rounds]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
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

void write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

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

// The bare link: registers "bare" and answers each request on its own thread in turn, reading
// the local server 16 KiB at a time (as the link's worker does) and sending each piece as one
// masked binary frame.
class BareLink {
 public:
  BareLink(uint16_t relayPort, uint16_t localPort)
      : peer_(quelt_test::RawPeer::connect(relayPort)), localPort_(localPort) {
    peer_.write(quelt_test::upgrade_request("/__quelt_tunnel__"));
    if (peer_.read_head().find(" 101 ") == std::string::npos) die("the bare link's upgrade failed");
    peer_.write(quelt_test::frame(
        0x1, R"({"type":"tunnel-register","secret":"","room":"bare","token":"bare","tunnels":[{"sub":"bare","enabled":true}]})"));
    std::optional<quelt_test::Frame> answer = peer_.read_data_or_close();
    if (!answer || answer->payload.find("tunnel-registered") == std::string::npos) die("the bare link was not registered");
    thread_ = std::thread([this] { serve(); });
  }
  ~BareLink() {
    stopping_ = true;
    ::shutdown(peer_.fd(), SHUT_RDWR);
    thread_.join();
  }

 private:
  static constexpr size_t kRead = 16384;
  static constexpr uint8_t kKey[4] = {0x3a, 0x91, 0x5c, 0xe7};

  [[noreturn]] static void die(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::exit(1);
  }
  // One masked binary frame of `kind`, stream `id` and the `size` payload bytes already at
  // frame_ + kPayloadAt, sent with one call.
  static constexpr size_t kPayloadAt = 4 + 4 + 5;  // 16-bit length form, key, tunnel header
  void send_frame(uint8_t kind, uint32_t id, size_t size) {
    const size_t n = 5 + size;
    char* f = frame_.data();
    size_t at = 0;
    if (n < 126) {
      at = 2;  // the 7-bit form: the header starts two bytes later, right before the key
      f[at] = static_cast<char>(0x82);
      f[at + 1] = static_cast<char>(0x80 | n);
    } else {
      f[0] = static_cast<char>(0x82);
      f[1] = static_cast<char>(0x80 | 126);
      f[2] = static_cast<char>(n >> 8);
      f[3] = static_cast<char>(n & 0xff);
    }
    std::memcpy(f + 4, kKey, 4);
    char* p = f + 8;
    p[0] = static_cast<char>(kind);
    for (int i = 0; i < 4; ++i) p[1 + i] = static_cast<char>((id >> (24 - 8 * i)) & 0xff);
    uint64_t key8 = 0;
    for (int i = 0; i < 8; ++i) key8 |= uint64_t{kKey[i % 4]} << (8 * i);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      w ^= key8;
      std::memcpy(p + i, &w, 8);
    }
    for (; i < n; ++i) p[i] = static_cast<char>(p[i] ^ kKey[i % 4]);
    write_all(peer_.fd(), f + at, 8 - at + n);
  }
  void send_payload(uint8_t kind, uint32_t id, std::string_view payload) {
    std::memcpy(frame_.data() + kPayloadAt, payload.data(), payload.size());
    send_frame(kind, id, payload.size());
  }

  void serve() {
    while (!stopping_) {
      std::optional<quelt_test::Frame> f = peer_.read_data_or_close(std::chrono::milliseconds(200));
      if (!f) continue;
      if (f->opcode == 0x8) return;
      if (f->opcode != 0x2 || f->payload.size() < 5 || static_cast<uint8_t>(f->payload[0]) != 0x01) continue;
      uint32_t id = 0;
      for (int i = 1; i < 5; ++i) id = (id << 8) | static_cast<uint8_t>(f->payload[i]);
      answer(id, f->payload.find("/big") != std::string::npos ? "/big" : "/small");
    }
  }

  void answer(uint32_t id, const std::string& path) {
    quelt_test::RawPeer local = quelt_test::RawPeer::connect(localPort_);
    local.write("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    // Read by hand: the body bytes that came with the head are the first of the body.
    std::string head;
    size_t blank = std::string::npos;
    char buffer[kRead];
    while ((blank = head.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(local.fd(), buffer, sizeof buffer, 0);
      if (n <= 0) die("the local server's answer has no head");
      head.append(buffer, static_cast<size_t>(n));
    }
    const std::string early = head.substr(blank + 4);
    const size_t at = head.find("Content-Length: ");
    if (at == std::string::npos || at > blank) die("the local server's answer has no length");
    const std::string length = head.substr(at + 16, head.find("\r\n", at) - at - 16);
    send_payload(0x10, id, R"({"status":200,"statusText":"OK","headers":{"Content-Type":"text/html","Content-Length":")" + length + "\"}}");
    uint64_t left = std::stoull(length);
    for (size_t from = 0; from < early.size() && left > 0;) {
      const size_t take = std::min<size_t>({kRead, early.size() - from, static_cast<size_t>(left)});
      send_payload(0x11, id, std::string_view(early).substr(from, take));
      from += take;
      left -= take;
    }
    while (left > 0) {
      const ssize_t n = ::recv(local.fd(), frame_.data() + kPayloadAt, std::min<uint64_t>(kRead, left), 0);
      if (n <= 0) break;
      send_frame(0x11, id, static_cast<size_t>(n));
      left -= static_cast<uint64_t>(n);
    }
    send_frame(0x12, id, 0);
  }

  quelt_test::RawPeer peer_;
  uint16_t localPort_;
  std::vector<char> frame_ = std::vector<char>(kPayloadAt + kRead);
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
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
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
  options.routeBySub = true;
  quelt_test::TestRelay relay(options);
  BareLink bareLink(relay.port(), local.port());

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
  quelt_bench::Pairs bare = quelt_bench::run_pairs(
      rounds, [&] { return bulk_seconds(port, "web"); }, [&] { return bulk_seconds(port, "bare"); });
  std::printf("  bulk   ours median %.3f s   bare link median %.3f s   raw bridge median %.3f s\n",
              quelt_bench::median_of(bare.ours), quelt_bench::median_of(bare.baseline),
              quelt_bench::median_of(bulk.baseline));
  quelt_bench::print_ratio("tunnel_bulk_256MiB", bare, 1.3, quelt_bench::Better::Lower);
  quelt_bench::print_figure("tunnel_bulk_256MiB_vs_raw_bridge", bulk, quelt_bench::Better::Lower);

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
