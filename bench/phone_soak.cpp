// The load run of phones and tunnel streams, in two halves of the given length each.
//   Phones: 8 terminals print numbered lines at 10 MB/s each through the real terminal path;
//   50 phones are attached, one terminal each, half on the LAN gateway and half through the relay
//   stand-in (one room and one desktop relay session per phone), five of them reading slowly.
//   Every phone that keeps up must get every line in order; a slow one must end on the terminal's
//   tail; get_config, called every 20 ms, must answer within 50 ms at p99.
//   Tunnel: 200 visitors at once through the relay's public side and the tunnel link, five of them
//   uploading to local servers that never read; every other request must be answered.
// In both halves the resident memory must stay within its bound above the idle size. The relay
// stand-in and the local servers run in a child process, so that the memory is the desktop's.
//   bench_phone_soak [seconds]   (60 by default)
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "account_switch/account_switch_store.hpp"
#include "app/bootstrap.hpp"
#include "app/states.hpp"
#include "config/config.hpp"
#include "core/fd.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/loopback.hpp"
#include "mobile/creds.hpp"
#include "mobile/gateway.hpp"
#include "mobile/handlers.hpp"
#include "mobile/mobile_state.hpp"
#include "mobile/published.hpp"
#include "mobile/relay_link.hpp"
#include "net/websocket.hpp"
#include "pty/pty_process.hpp"
#include "soak_lines.hpp"
#include "state/app_state.hpp"
#include "state/state_registry.hpp"
#include "support/raw_peer.hpp"
#include "support/test_relay.hpp"
#include "terminals/phone.hpp"
#include "terminals/pty_start.hpp"
#include "tunnel/tunnel_start.hpp"
#include "tunnel/tunnel_state.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace mobile = quelt_lib::mobile;
namespace terminals = quelt_lib::terminals;
namespace ws = quelt_lib::net::ws;
using quelt_lib::core::UniqueFd;

constexpr int kTerminals = 8;
constexpr uint64_t kBytesPerSecond = 10'000'000;
constexpr int kPhones = 50;  // even ones on the gateway, odd ones through the relay
constexpr int kSlowPhones = 5;
// A slow phone takes one frame and then waits this long: well under a terminal's rate.
constexpr auto kSlowPause = 10ms;
// What a slow phone keeps of its last bytes, to set beside the terminal's tail.
constexpr size_t kKeptTail = size_t{256} << 10;
constexpr double kConfigGoalMs = 50;
// Above the idle size: each slow phone's pending output (4 MiB) in its frames' Base64 and JSON,
// the terminals' readers and tails, and the fifty sessions' buffers in flight.
constexpr size_t kPhoneMemoryBound = size_t{192} << 20;
constexpr int kVisitors = 200;
constexpr int kStalled = 5;
constexpr int kHealthyServers = 5;
// Above the idle size: each stalled stream's untaken input (8 budgets of 1 MiB at most) and the
// streams' queues and threads.
constexpr size_t kTunnelMemoryBound = size_t{160} << 20;
// Past the bound by this much the run stops at once, rather than take the machine's memory.
constexpr size_t kRunaway = size_t{1} << 30;

const std::string kSmallBody = "<!doctype html><title>ok</title>";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::fflush(stderr);
  _exit(1);
}

double mib(size_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

// ---- The child: relay stand-in and local servers -----------------------------------------------

struct Ports {
  uint16_t relay = 0;
  uint16_t healthy[kHealthyServers] = {};
  uint16_t stalled[kStalled] = {};
};

// Answers every connection on a thread of its own: a small page, one request per connection.
void serve_healthy(quelt_test::Listener& listener) {
  for (;;) {
    UniqueFd fd = listener.accept(1s);
    if (!fd.open()) continue;
    std::thread([fd = std::move(fd)]() mutable {
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (n <= 0) return;
        head.append(buffer, static_cast<size_t>(n));
      }
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                 std::to_string(kSmallBody.size()) + "\r\nConnection: close\r\n\r\n" + kSmallBody;
      (void)::send(fd.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
      ::shutdown(fd.get(), SHUT_WR);
      while (::recv(fd.get(), buffer, sizeof buffer, 0) > 0) {
      }
    }).detach();
  }
}

// Takes connections and never reads them, nor answers.
void serve_stalled(quelt_test::Listener& listener) {
  std::vector<UniqueFd> held;
  for (;;) {
    UniqueFd fd = listener.accept(1s);
    if (fd.open()) held.push_back(std::move(fd));
  }
}

// Runs until the parent's end of `control` closes.
[[noreturn]] void relay_side(int report, int control) {
  quelt_test::TestRelayOptions options;
  options.recordTunnel = false;
  options.recordLinks = false;
  quelt_test::TestRelay relay(options);
  std::vector<std::unique_ptr<quelt_test::Listener>> listeners;
  Ports ports;
  ports.relay = relay.port();
  for (int i = 0; i < kHealthyServers + kStalled; ++i) {
    auto& l = listeners.emplace_back(std::make_unique<quelt_test::Listener>());
    const bool healthy = i < kHealthyServers;
    (healthy ? ports.healthy[i] : ports.stalled[i - kHealthyServers]) = l->port();
    std::thread([&l = *l, healthy] { healthy ? serve_healthy(l) : serve_stalled(l); }).detach();
  }
  if (::write(report, &ports, sizeof ports) != static_cast<ssize_t>(sizeof ports)) _exit(1);
  char c;
  while (::read(control, &c, 1) > 0) {
  }
  _exit(0);
}

// ---- Memory -----------------------------------------------------------------------------------

// Samples the resident size every 250 ms until stopped; past bound + kRunaway it ends the run.
class MemoryWatch {
 public:
  MemoryWatch(size_t idle, size_t bound, const char* what) : idle_(idle), bound_(bound), what_(what) {
    thread_ = std::thread([this] {
      while (!stop_) {
        const size_t now = quelt_bench::resident_bytes();
        peak_ = std::max(peak_.load(), now);
        if (now > idle_ + bound_ + kRunaway) {
          die(std::string(what_) + ": resident memory " + std::to_string(mib(now)) + " MiB, past the bound by " +
              std::to_string(mib(now - idle_ - bound_)) + " MiB; stopped");
        }
        std::this_thread::sleep_for(250ms);
      }
    });
  }
  ~MemoryWatch() { finish(); }
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  size_t peak() const { return peak_; }
  bool within() const { return peak_ <= idle_ + bound_; }
  void print() const {
    std::printf("  resident memory:        %.1f MiB idle, %.1f MiB at most (bound idle + %.0f MiB), %s\n", mib(idle_),
                mib(peak_), mib(bound_), within() ? "within" : "PAST THE BOUND");
  }

 private:
  size_t idle_, bound_;
  const char* what_;
  std::atomic<size_t> peak_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ---- Phones -----------------------------------------------------------------------------------

struct PhoneRun {
  int index = 0;
  bool relay = false, slow = false;
  std::string tab;
  std::unique_ptr<ws::Connection> lan;           // a LAN phone's own link
  std::unique_ptr<quelt_test::RelayPhone> guest;  // a relay phone's link
  std::unique_ptr<ws::Connection> host;           // and the desktop's session's link of its room
  quelt_bench::Checker checker;                   // a phone that keeps up
  std::string kept;                               // a slow one: its last bytes
  uint64_t bytes = 0;
  std::string fault;

  ws::Connection& link() { return lan ? *lan : guest->connection(); }
};

std::string hello() { return R"({"type":"hello","token":")" + mobile::mobile_token() + "\"}"; }

// Reads text frames until one holds `needle`.
bool read_until(ws::Connection& link, const std::string& needle, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    ws::ReadResult r = link.read(200ms);
    if (r.status == ws::ReadStatus::TimedOut) continue;
    if (r.status != ws::ReadStatus::Message) return false;
    if (r.message.data.find(needle) != std::string::npos) return true;
  }
  return false;
}

void connect_lan(PhoneRun& p, uint16_t gatewayPort) {
  ws::ConnectOptions options;
  options.name = "soak-phone";
  options.maxMessage = size_t{64} << 20;
  auto link = ws::connect("ws://127.0.0.1:" + std::to_string(gatewayPort) + "/", options);
  if (!link) die("phone " + std::to_string(p.index) + ": " + link.error());
  p.lan = std::move(*link);
  if (!p.lan->send_text(hello(), 5s).ok() || !read_until(*p.lan, "\"queues\"", 10s)) {
    die("phone " + std::to_string(p.index) + ": the gateway did not take its hello");
  }
}

// A room of the phone's own: the desktop's relay session on a host link registered there, as the
// relay link starts it, and the phone as the room's guest.
void connect_relay(PhoneRun& p, const std::string& url, const mobile::GatewayHandles& handles) {
  const std::string room = "soak-room-" + std::to_string(p.index);
  ws::ConnectOptions options;
  options.name = "soak-host";
  options.maxMessage = mobile::kMaxPhoneMessage;
  auto link = ws::connect(url, options);
  if (!link) die("host link " + std::to_string(p.index) + ": " + link.error());
  p.host = std::move(*link);
  const std::string reg = R"({"type":"register","role":"host","room":")" + room + R"(","token":")" +
                          mobile::mobile_token() + "\"}";
  if (!p.host->send_text(reg, 5s).ok()) die("host link " + std::to_string(p.index) + ": register not sent");
  const uint64_t generation = handles.mobile->relayGen->load();
  std::thread([handles, &host = *p.host, generation] {
    (void)mobile::mobile_relay_dispatch(handles, host, handles.mobile->relayGen, generation);
  }).detach();
  p.guest = quelt_test::RelayPhone::connect(url, room);
  if (!p.guest) die("relay phone " + std::to_string(p.index) + ": no link");
  (void)p.guest->next_containing("peer-online", 5s);
  if (!p.guest->send(hello()) || p.guest->next_containing("\"queues\"", 10s).empty()) {
    die("relay phone " + std::to_string(p.index) + ": the session did not take its hello");
  }
}

bool ends_on_end_line(std::string_view bytes) {
  if (!bytes.ends_with('\n')) return false;
  const size_t before = bytes.substr(0, bytes.size() - 1).rfind('\n');
  return bytes.substr(before == std::string_view::npos ? 0 : before + 1).starts_with("END ");
}

// The phone's frames of its tab until the end line (or `limit`); slow phones pause after each
// frame until `hurry` is set.
void read_phone(PhoneRun& p, const std::atomic<bool>& hurry, Clock::time_point limit) {
  ws::Connection& link = p.link();
  const std::string tabTag = "\"tabId\":\"" + p.tab + "\"";
  for (;;) {
    if (Clock::now() > limit) {
      p.fault = "no end line within the time";
      return;
    }
    ws::ReadResult r = link.read(200ms);
    if (r.status == ws::ReadStatus::TimedOut) continue;
    if (r.status != ws::ReadStatus::Message) {
      p.fault = "the link ended: " + r.error;
      return;
    }
    const std::string& text = r.message.data;
    if (text.find(tabTag) == std::string::npos) continue;
    // A slow phone past its backlog's bound is given the tail anew: its screen starts over there.
    if (p.slow && text.find("\"type\":\"snapshot\"") != std::string::npos) {
      auto frame = quelt_lib::core::json::parse(text);
      const quelt_lib::core::json::Value* data = frame && frame->is_object() ? frame->find("data") : nullptr;
      if (data == nullptr || !data->is_string()) {
        p.fault = "a snapshot frame without its text";
        return;
      }
      p.kept = data->str();
      if (hurry && ends_on_end_line(p.kept)) return;
      continue;
    }
    if (text.find("\"type\":\"data\"") == std::string::npos) continue;
    auto bytes = quelt_lib::core::base64_decode(quelt_bench::string_field(text, "data"));
    if (!bytes) {
      p.fault = "a data frame did not decode";
      return;
    }
    p.bytes += bytes->size();
    if (!p.slow) {
      p.checker.take(*bytes);
      std::lock_guard lock(p.checker.mu);
      if (p.checker.ended || !p.checker.fault.empty()) return;
      continue;
    }
    p.kept += *bytes;
    if (p.kept.size() > 2 * kKeptTail) p.kept.erase(0, p.kept.size() - kKeptTail);
    if (hurry && ends_on_end_line(p.kept)) return;
    if (!hurry) std::this_thread::sleep_for(kSlowPause);
  }
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * p))];
}

bool phone_half(double seconds, const Ports& ports, const std::string& home) {
  auto app = quelt_lib::app_registry().try_get<quelt_lib::AppState>();
  auto store = quelt_lib::app_registry().try_get<quelt_lib::account_switch::AccountSwitchStore>();
  mobile::install_phone_handlers();
  mobile::GatewayHandles handles{std::make_shared<mobile::MobileState>(), app, nullptr, nullptr};

  // The terminals, each waiting for its first typed byte.
  const std::string self = quelt_bench::self_path();
  std::vector<std::string> tabs;
  for (int i = 0; i < kTerminals; ++i) {
    terminals::TabStart start;
    start.tabId = "phone-soak-" + std::to_string(i);
    start.cwd = home;
    start.command.program = self;
    start.command.args = {"--writer", std::to_string(seconds), std::to_string(kBytesPerSecond)};
    start.command.cwd = home;
    start.ptyGen = quelt_lib::pty::next_pty_gen();
    start.engineLabel = "soak";
    if (auto gen = terminals::spawn_tab_process(app, store, std::move(start)); !gen) die("spawn_tab_process: " + gen.error());
    tabs.push_back("phone-soak-" + std::to_string(i));
  }

  uint16_t gatewayPort = 0;
  if (!quelt_lib::core::bind_free_loopback_port(gatewayPort).ok()) die("no loopback port");
  mobile::GatewayOptions gatewayOptions;
  gatewayOptions.bindAddress = "127.0.0.1";
  std::thread([handles, gatewayPort, gatewayOptions] {
    mobile::run_mobile_gateway_listener(handles, 0, gatewayPort, gatewayOptions);
  }).detach();
  const auto until = Clock::now() + 5s;
  while (!quelt_lib::core::loopback_port_answers(gatewayPort, 100ms) && Clock::now() < until) {
  }

  const std::string url = "ws://127.0.0.1:" + std::to_string(ports.relay);
  std::vector<std::unique_ptr<PhoneRun>> phones;
  for (int i = 0; i < kPhones; ++i) {
    auto p = std::make_unique<PhoneRun>();
    p->index = i;
    p->relay = i % 2 == 1;
    p->slow = i < kSlowPhones;  // three on the gateway, two through the relay
    p->tab = tabs[static_cast<size_t>(i % kTerminals)];
    p->relay ? connect_relay(*p, url, handles) : connect_lan(*p, gatewayPort);
    if (!p->link().send_text(R"({"type":"attach","tabId":")" + p->tab + "\"}", 5s).ok()) die("attach not sent");
    phones.push_back(std::move(p));
  }
  // Every attach registered before the first line.
  for (const std::string& tab : tabs) {
    const auto deadline = Clock::now() + 10s;
    const size_t want = static_cast<size_t>(std::count_if(phones.begin(), phones.end(), [&](auto& p) { return p->tab == tab; }));
    for (;;) {
      {
        std::lock_guard lock(app->phoneSubscribers->mu);
        auto it = app->phoneSubscribers->value.find(tab);
        if (it != app->phoneSubscribers->value.end() && it->second.size() >= want) break;
      }
      if (Clock::now() > deadline) die(tab + ": not every phone's attach registered");
      std::this_thread::sleep_for(10ms);
    }
  }

  std::this_thread::sleep_for(1s);
  MemoryWatch memory(quelt_bench::resident_bytes(), kPhoneMemoryBound, "phones");
  std::atomic<bool> hurry{false};
  const auto limit = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds * 2 + 60));
  std::vector<std::thread> readers;
  for (auto& p : phones) readers.emplace_back([&p, &hurry, limit] { read_phone(*p, hurry, limit); });
  for (const std::string& tab : tabs) terminals::pty_write_raw(*app, tab, "g");

  // get_config every 20 ms while the terminals print.
  std::vector<double> configMs;
  uint64_t configFailures = 0;
  const auto printing = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < printing + 1s) {
    const double ms = quelt_bench::get_config_ms();
    if (ms < 0) ++configFailures;
    else configMs.push_back(ms);
    std::this_thread::sleep_for(20ms);
  }
  hurry = true;
  for (std::thread& t : readers) t.join();
  memory.finish();

  // The tails while the terminals still run (an exit drops them), then the terminals end.
  std::map<std::string, std::string> tails;
  for (const std::string& tab : tabs) tails[tab] = terminals::pty_tail_snapshot(*app, tab);
  for (const std::string& tab : tabs) terminals::pty_write_raw(*app, tab, "q");

  int faults = 0, kept = 0, caught = 0;
  uint64_t bytes = 0;
  for (auto& p : phones) {
    bytes += p->bytes;
    std::string fault = p->fault;
    if (p->slow && fault.empty()) {
      const std::string& tail = tails[p->tab];
      const size_t n = std::min(tail.size(), p->kept.size());
      if (n == 0 || std::string_view(tail).substr(tail.size() - n) != std::string_view(p->kept).substr(p->kept.size() - n)) {
        fault = "its screen does not end on the terminal's tail";
      }
    } else if (fault.empty()) {
      fault = p->checker.verdict();
    }
    if (!fault.empty()) {
      std::fprintf(stderr, "phone %d (%s%s, %s): %s\n", p->index, p->relay ? "relay" : "gateway", p->slow ? ", slow" : "",
                   p->tab.c_str(), fault.c_str());
      ++faults;
    } else {
      ++(p->slow ? caught : kept);
    }
  }
  const double p99 = percentile(configMs, 0.99);
  std::printf("phone soak, %d terminals at %.0f MB/s each for %.0f s, %d phones (%d on the gateway, %d through the relay, %d slow)\n",
              kTerminals, kBytesPerSecond / 1e6, seconds, kPhones, kPhones / 2, kPhones / 2, kSlowPhones);
  std::printf("  phones keeping up:      %d of %d with every line in order\n", kept, kPhones - kSlowPhones);
  std::printf("  slow phones:            %d of %d ending on the terminal's tail\n", caught, kSlowPhones);
  std::printf("  bytes the phones read:  %llu\n", static_cast<unsigned long long>(bytes));
  std::printf("  get_config:             %zu calls, p99 %.1f ms, worst %.1f ms (goal p99 %.0f ms), %llu failed\n",
              configMs.size(), p99, percentile(configMs, 1.0), kConfigGoalMs, static_cast<unsigned long long>(configFailures));
  memory.print();
  std::fflush(stdout);
  handles.mobile->relayGen->fetch_add(1);
  handles.mobile->gatewayGen->fetch_add(1);
  // The relay sessions, detached, may still read their host links: those outlive the half.
  for (auto& p : phones) (void)p.release();
  return faults == 0 && configFailures == 0 && p99 <= kConfigGoalMs && memory.within();
}

// ---- Tunnel streams ----------------------------------------------------------------------------

UniqueFd visitor_socket(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd.open() || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
  timeval t{10, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

enum class Visit { Answered, Unanswered, NoConnection };

// One GET on a connection of its own: whether the whole small page came back.
Visit visit(uint16_t relayPort, const std::string& sub) {
  UniqueFd fd = visitor_socket(relayPort);
  if (!fd.open()) return Visit::NoConnection;
  if (!send_all(fd.get(), "GET /small HTTP/1.1\r\nHost: " + sub + ".localhost\r\n\r\n")) return Visit::Unanswered;
  std::string got;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd.get(), buffer, sizeof buffer, 0)) > 0;) got.append(buffer, static_cast<size_t>(n));
  return got.starts_with("HTTP/1.1 200") && got.ends_with(kSmallBody) ? Visit::Answered : Visit::Unanswered;
}

// An upload the local server never reads, until the stream is ended; whether it was.
bool stalled_upload(uint16_t relayPort, const std::string& sub, Clock::time_point end) {
  UniqueFd fd = visitor_socket(relayPort);
  if (!fd.open()) return false;
  const std::string block(64 << 10, 'u');
  if (!send_all(fd.get(), "POST /upload HTTP/1.1\r\nHost: " + sub + ".localhost\r\nContent-Length: 1073741824\r\n\r\n")) {
    return true;
  }
  while (Clock::now() < end) {
    pollfd p{fd.get(), POLLOUT | POLLIN, 0};
    if (::poll(&p, 1, 200) < 0) return false;
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) return true;  // an answer (502) or the end
    if ((p.revents & POLLOUT) && ::send(fd.get(), block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
        errno != EAGAIN && errno != EWOULDBLOCK) {
      return true;
    }
  }
  return false;
}

bool tunnel_half(double seconds, const Ports& ports) {
  auto app = std::make_shared<quelt_lib::AppState>(quelt_lib::Config{});
  auto state = std::make_shared<quelt_lib::tunnel::TunnelState>();
  {
    quelt_lib::Settings& s = app->config.value.settings;
    s.mobileRelayEnabled = true;
    s.tunnelEnabled = true;
    s.mobileRelayUrl = "ws://127.0.0.1:" + std::to_string(ports.relay);
    for (int i = 0; i < kHealthyServers; ++i) {
      s.tunnelMappings.push_back({"ok" + std::to_string(i), "ok" + std::to_string(i), ports.healthy[i], true});
    }
    for (int i = 0; i < kStalled; ++i) {
      s.tunnelMappings.push_back({"stall" + std::to_string(i), "stall" + std::to_string(i), ports.stalled[i], true});
    }
  }
  quelt_lib::tunnel::start_tunnel_link_with(*app, *state);
  for (int i = 0; i < 500 && !state->online->load(); ++i) std::this_thread::sleep_for(10ms);
  if (!state->online->load()) die("the tunnel link did not come online");
  // Past the link's first requests, so that the idle size holds what every stream shares.
  if (visit(ports.relay, "ok0") != Visit::Answered) die("the first request through the tunnel was not answered");
  std::this_thread::sleep_for(500ms);

  MemoryWatch memory(quelt_bench::resident_bytes(), kTunnelMemoryBound, "tunnel");
  std::atomic<uint64_t> answered{0}, unanswered{0}, unconnected{0}, stallsEnded{0}, stallsOpen{0};
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> visitors;
  for (int v = 0; v < kVisitors; ++v) {
    visitors.emplace_back([&, v] {
      if (v < kStalled) {
        const std::string sub = "stall" + std::to_string(v);
        while (Clock::now() < end) (stalled_upload(ports.relay, sub, end) ? stallsEnded : stallsOpen) += 1;
        return;
      }
      const std::string sub = "ok" + std::to_string(v % kHealthyServers);
      while (Clock::now() < end) {
        const Visit got = visit(ports.relay, sub);
        (got == Visit::Answered ? answered : got == Visit::Unanswered ? unanswered : unconnected) += 1;
      }
    });
  }
  for (std::thread& t : visitors) t.join();
  memory.finish();
  state->generation->fetch_add(1);

  std::printf("tunnel soak, %d streams at once through the relay for %.0f s, %d of them uploading to stalled servers\n",
              kVisitors, seconds, kStalled);
  std::printf("  requests answered:      %llu (%.0f a second), %llu not answered, %llu not connected to the relay\n",
              static_cast<unsigned long long>(answered.load()), static_cast<double>(answered.load()) / seconds,
              static_cast<unsigned long long>(unanswered.load()), static_cast<unsigned long long>(unconnected.load()));
  std::printf("  stalled uploads:        %llu ended by the link, %llu still open at the end\n",
              static_cast<unsigned long long>(stallsEnded.load()), static_cast<unsigned long long>(stallsOpen.load()));
  memory.print();
  std::fflush(stdout);
  return unanswered == 0 && unconnected == 0 && answered > 0 && memory.within();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--writer") == 0) {
    return quelt_bench::run_writer(std::atof(argv[2]), std::strtoull(argv[3], nullptr, 10), true);
  }
  const double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 60;

  // The relay side first, before any thread of ours.
  int report[2], control[2];
  if (::pipe(report) != 0 || ::pipe(control) != 0) return 1;
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::close(report[0]);
    ::close(control[1]);
    relay_side(report[1], control[0]);
  }
  ::close(report[1]);
  ::close(control[0]);
  Ports ports;
  if (::read(report[0], &ports, sizeof ports) != static_cast<ssize_t>(sizeof ports)) die("the relay side did not start");

  const std::string home = quelt_bench::scratch_home("/tmp/quelt-phone-soak-XXXXXX");
  if (home.empty()) return 1;

  quelt_lib::prepare_data_folder();
  quelt_lib::Config config = quelt_lib::load_app_config();
  config.settings.hookPort = 0;
  if (auto s = quelt_lib::register_states(quelt_lib::app_registry(), std::move(config), 0); !s) die("start: " + s.error());
  quelt_lib::install_command_bodies();

  const bool phonesOk = phone_half(seconds, ports, home);
  const bool tunnelOk = tunnel_half(seconds, ports);
  std::printf("load run: phones %s, tunnel %s\n", phonesOk ? "ok" : "FAILED", tunnelOk ? "ok" : "FAILED");
  std::fflush(stdout);
  ::close(control[1]);
  ::waitpid(child, nullptr, 0);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  // The start's threads (indexer, pools, sessions) are not wound down: the process ends here.
  _exit(phonesOk && tunnelOk ? 0 : 1);
}
