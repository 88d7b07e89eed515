// The hook server, fed whole byte streams on loopback: the HTTP layer of core parses them, the
// server screens and routes them to the hook, status-line, delivery, pool and picker handlers. The
// server must keep answering, every reply must be HTTP, and every event it emits must be JSON.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "account_switch/account_switch_store.hpp"
#include "agent_state/agent_state_store.hpp"
#include "config/config.hpp"
#include "agy/paths.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/clock.hpp"
#include "hooks/hook_server.hpp"
#include "notify/notify_cooldowns.hpp"
#include "pty/pty_session.hpp"
#include "ipc/ui_events.hpp"
#include "state/app_state.hpp"
#include "fuzz_support.hpp"

namespace quelt_fuzz {

namespace {

namespace ql = quelt_lib;
namespace json = ql::core::json;

struct LiveServer {
  ql::StateRegistry registry;
  std::shared_ptr<ql::AppState> app;
  std::unique_ptr<ql::hooks::HookServer> server;
  std::string port;
  std::string gen;
  std::string agy;  // the agy data folder of the scratch home
};

LiveServer& live_server() {
  static LiveServer* live = [] {
    scratch_root();
    auto* s = new LiveServer;
    ql::ipc::UiSink sink;
    sink.emit = [](std::string name, std::string payload) {
      auto parsed = json::parse(payload);
      if (!parsed.ok()) property_failed("an event whose payload is not JSON", name + ": " + parsed.error());
    };
    sink.notify = [](std::string, std::string) {};
    sink.mainWindowFocused = [] { return false; };
    ql::ipc::set_ui_sink(std::move(sink));
    s->app = std::make_shared<ql::AppState>(ql::default_config());
    s->registry.manage(s->app);
    s->registry.manage(std::make_shared<ql::agent_state::AgentStateStore>());
    s->registry.manage(std::make_shared<ql::hooks::NotifyCooldowns>(std::make_shared<ql::core::ManualClock>()));
    s->registry.manage(ql::account_switch::make_account_switch_store(ql::core::app_data_dir(), ql::core::home_dir()));
    auto session = std::make_shared<ql::pty::PtySession>();
    session->ptyGen = ql::pty::next_pty_gen();
    session->localAgy = true;
    s->gen = std::to_string(session->ptyGen);
    s->app->sessions->value["t1"] = session;
    ql::hooks::HookServerOptions options;
    options.registry = &s->registry;
    options.readLimit = std::chrono::milliseconds(1000);
    auto started = ql::hooks::HookServer::start(options);
    if (!started) property_failed("the hook server does not start", started.error());
    s->server = std::move(*started);
    s->port = std::to_string(s->server->port());
    // A FIFO where a transcript would be: a Stop post may name it, and nothing may wait on it.
    const std::filesystem::path agy = ql::core::agy_paths::gemini_home_dir();
    std::filesystem::create_directories(agy / "antigravity-cli" / "brain" / "c1");
    (void)::mkfifo((agy / "antigravity-cli" / "brain" / "c1" / "fifo.jsonl").c_str(), 0600);
    s->agy = agy.string();
    return s;
  }();
  return *live;
}

// "$PORT", "$GEN" and "$AGY" stand for the bound port, the live terminal's generation and the agy
// data folder, which no input can know in advance.
std::string with_placeholders(std::string_view raw, const LiveServer& live) {
  std::string out;
  out.reserve(raw.size() + 16);
  for (size_t i = 0; i < raw.size();) {
    if (raw.substr(i, 5) == "$PORT") {
      out += live.port;
      i += 5;
    } else if (raw.substr(i, 4) == "$GEN") {
      out += live.gen;
      i += 4;
    } else if (raw.substr(i, 4) == "$AGY") {
      out += live.agy;
      i += 4;
    } else {
      out += raw[i++];
    }
  }
  return out;
}

// libFuzzer's timer interrupts system calls (SIGALRM): each of these goes on through EINTR.
bool wait_for(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  int rc;
  while ((rc = ::poll(&p, 1, ms)) < 0 && errno == EINTR) {
  }
  return rc > 0;
}

void connect_loopback(int fd, uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return;
  int err = errno;
  if (err == EINTR && wait_for(fd, POLLOUT, 5000)) {
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) return;
  }
  property_failed("the hook server stopped accepting", std::strerror(err));
}

// The whole reply until the server closes. The client keeps its end open while the server may
// still be reading the request (a half-close counts as a client that gave up); after a short
// quiet it half-closes, so that an incomplete request ends at once.
std::string exchange(uint16_t port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) property_failed("no socket", std::strerror(errno));
  // Closed with a reset: hundreds of connections a second must not use up the ports in TIME_WAIT.
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  connect_loopback(fd, port);
  for (size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the server may close early (a refused head)
    sent += static_cast<size_t>(n);
  }
  std::string reply;
  bool halfClosed = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline) property_failed("the server neither answers nor closes");
    if (!wait_for(fd, POLLIN, halfClosed ? 1000 : 15)) {
      if (!halfClosed) {
        ::shutdown(fd, SHUT_WR);
        halfClosed = true;
      }
      continue;
    }
    char buffer[8192];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply;
}

// Connections the server never closes would show as descriptors that pile up; a few stay open for
// a moment after their reply.
void check_descriptors() {
  static unsigned calls = 0;
  if (++calls % 256 != 0) return;
  std::error_code ec;
  size_t open = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    ++open;
  }
  if (open > 256) property_failed("the server's descriptors pile up", std::to_string(open));
}

}  // namespace

int hook_http_entry(const uint8_t* data, size_t size) {
  LiveServer& live = live_server();
  const std::string request = with_placeholders(std::string_view(reinterpret_cast<const char*>(data), size), live);
  const std::string reply = exchange(static_cast<uint16_t>(std::stoi(live.port)), request);
  // For writing seeds: which answer each input gets.
  if (std::getenv("QUELT_FUZZ_SHOW_REPLY")) std::fprintf(stderr, "reply: %s\n", reply.substr(0, reply.find("\r\n")).c_str());
  check_descriptors();
  if (!reply.empty() && (reply.rfind("HTTP/1.1 ", 0) != 0 || reply.size() < 12)) {
    property_failed("a reply that is not HTTP", reply.substr(0, 64));
  }
  return 0;
}

}  // namespace quelt_fuzz
