#include "support/test_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "core/fd.hpp"
#include "support/raw_peer.hpp"

namespace quelt_test {

namespace ws = quelt_lib::net::ws;
using namespace std::chrono_literals;
using quelt_lib::core::UniqueFd;

namespace {

constexpr auto kTurn = 50ms;

std::string counterpart(const std::string& role) {
  if (role == "host") return "guest";
  if (role == "guest") return "host";
  if (role == "host-video") return "guest-video";
  if (role == "guest-video") return "host-video";
  return "";
}

// ---- The throw-away CA and the relay's certificate -------------------------------------------

struct Pki {
  EVP_PKEY* caKey = nullptr;
  X509* ca = nullptr;
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~Pki() {
    X509_free(cert);
    EVP_PKEY_free(key);
    X509_free(ca);
    EVP_PKEY_free(caKey);
  }
};

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* make_cert(EVP_PKEY* key, const char* name, X509* issuer, EVP_PKEY* issuerKey, long serial, bool ca) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : subject);
  X509* signer = issuer ? issuer : cert;
  if (ca) {
    add_extension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert, signer, NID_basic_constraints, "CA:FALSE");
    add_extension(cert, signer, NID_subject_alt_name, "DNS:localhost");
    add_extension(cert, signer, NID_ext_key_usage, "serverAuth");
  }
  X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256());
  return cert;
}

void make_pki(Pki& pki) {
  pki.caKey = EVP_EC_gen("P-256");
  pki.ca = make_cert(pki.caKey, "quelt test CA", nullptr, nullptr, 1, true);
  pki.key = EVP_EC_gen("P-256");
  pki.cert = make_cert(pki.key, "localhost", pki.ca, pki.caKey, 2, false);
}

void write_pem(const std::filesystem::path& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return;
  PEM_write_X509(f, cert);
  std::fclose(f);
}

std::string read_head(int fd) {
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 64 * 1024) {
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, 5000) <= 0) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    head.append(buffer, static_cast<size_t>(n));
  }
  return head;
}

bool asks_for_upgrade(std::string head) {
  for (char& c : head) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return head.find("upgrade: websocket") != std::string::npos;
}

void write_all(int fd, const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

UniqueFd connect_loopback(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return {};
  return fd;
}

}  // namespace

struct TestRelay::Impl {
  struct Link {
    std::unique_ptr<ws::Connection> ws;
    std::string role, room;
  };

  TestRelayOptions options;
  Listener listener;
  std::unique_ptr<Listener> tlsListener;
  std::filesystem::path caPath;
  Pki pki;
  SSL_CTX* tlsCtx = nullptr;
  std::atomic<bool> stopping{false};
  std::atomic<bool> refusing{false};
  std::atomic<int> attempts{0};
  std::atomic<int> refused{0};
  std::atomic<int> tlsFailures{0};

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<Link>> links;  // (room, role)
  std::vector<RelayRegistration> registered;
  std::vector<RelayFrame> recorded;
  std::string serverName;
  std::vector<std::thread> threads;

  void start() {
    threads.emplace_back([this] { accept_loop(listener, false); });
    if (options.tls) {
      make_pki(pki);
      caPath = std::filesystem::temp_directory_path() /
               ("quelt-test-ca-" + std::to_string(::getpid()) + "-" + std::to_string(listener.port()) + ".pem");
      write_pem(caPath, pki.ca);
      tlsCtx = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate(tlsCtx, pki.cert);
      SSL_CTX_use_PrivateKey(tlsCtx, pki.key);
      tlsListener = std::make_unique<Listener>();
      threads.emplace_back([this] { accept_loop(*tlsListener, true); });
    }
  }

  void stop() {
    stopping = true;
    std::vector<std::thread> running;
    {
      std::lock_guard lock(mu);
      running.swap(threads);
    }
    for (std::thread& t : running) t.join();
    std::lock_guard lock(mu);
    links.clear();
    if (tlsCtx) SSL_CTX_free(tlsCtx);
    if (!caPath.empty()) std::filesystem::remove(caPath);
  }

  void spawn(std::function<void()> work) {
    std::lock_guard lock(mu);
    if (stopping) return;
    threads.emplace_back(std::move(work));
  }

  void accept_loop(Listener& from, bool tls) {
    while (!stopping) {
      UniqueFd socket = from.accept(kTurn);
      if (!socket.open()) continue;
      auto held = std::make_shared<UniqueFd>(std::move(socket));
      if (tls) {
        spawn([this, held] { serve_tls(std::move(*held)); });
      } else {
        spawn([this, held] { serve(std::move(*held)); });
      }
    }
  }

  // TLS in front of the plain port: the handshake here, then bytes both ways.
  void serve_tls(UniqueFd socket) {
    SSL* ssl = SSL_new(tlsCtx);
    SSL_set_fd(ssl, socket.get());
    if (SSL_accept(ssl) != 1) {
      ++tlsFailures;
      SSL_free(ssl);
      return;
    }
    {
      const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      std::lock_guard lock(mu);
      serverName = name ? name : "";
    }
    UniqueFd plain = connect_loopback(listener.port());
    char buffer[16 * 1024];
    while (!stopping && plain.open()) {
      if (SSL_pending(ssl) == 0) {
        pollfd waiting[2] = {{socket.get(), POLLIN, 0}, {plain.get(), POLLIN, 0}};
        if (::poll(waiting, 2, static_cast<int>(kTurn.count())) <= 0) continue;
        if (waiting[1].revents != 0) {
          const ssize_t n = ::recv(plain.get(), buffer, sizeof buffer, 0);
          if (n <= 0 || SSL_write(ssl, buffer, static_cast<int>(n)) <= 0) break;
          continue;
        }
      }
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) break;
      write_all(plain.get(), std::string(buffer, static_cast<size_t>(n)));
    }
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }

  void serve(UniqueFd socket) {
    std::string head = read_head(socket.get());
    if (!asks_for_upgrade(head)) {
      write_all(socket.get(), "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                                  std::to_string(options.page.size()) + "\r\nConnection: close\r\n\r\n" + options.page);
      ::shutdown(socket.get(), SHUT_WR);
      return;
    }
    ++attempts;
    ws::AcceptOptions accept;
    accept.name = "test-relay";
    accept.check = [this](const quelt_lib::core::http::RequestHead&) -> std::optional<quelt_lib::core::http::Reply> {
      if (!refusing) return std::nullopt;
      ++refused;
      return quelt_lib::core::http::Reply{503, {}, "busy"};
    };
    auto opened = ws::accept(std::move(socket), std::move(head), accept);
    if (!opened) return;
    auto link = std::make_shared<Link>();
    link->ws = std::move(*opened);
    run_link(link);
  }

  void record(const Link& link, const ws::Message& m) {
    std::lock_guard lock(mu);
    recorded.push_back({link.role, link.room, m.kind == ws::Kind::Binary, m.data});
  }

  std::shared_ptr<Link> find(const std::string& room, const std::string& role) {
    auto it = links.find({room, role});
    return it == links.end() ? nullptr : it->second;
  }

  bool do_register(const std::shared_ptr<Link>& link, const std::string& text) {
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_object() || parsed.value("type", "") != "register" || counterpart(parsed.value("role", "")).empty() ||
        parsed.value("room", "").empty()) {
      (void)link->ws->send_text(R"({"type":"error","message":"bad register"})");
      link->ws->close(ws::kClosePolicy);
      return false;
    }
    std::shared_ptr<Link> older, other;
    {
      std::lock_guard lock(mu);
      link->role = parsed["role"];
      link->room = parsed["room"];
      registered.push_back({link->role, link->room, parsed.value("token", "")});
      older = find(link->room, link->role);
      links[{link->room, link->role}] = link;
      other = find(link->room, counterpart(link->role));
    }
    changed.notify_all();
    if (older) older->ws->close(4000, "displaced");
    (void)link->ws->send_text(R"({"type":"registered"})");
    if (other) {
      (void)other->ws->send_text(R"({"type":"peer-online"})");
      (void)link->ws->send_text(R"({"type":"peer-online"})");
    }
    return true;
  }

  void run_link(const std::shared_ptr<Link>& link) {
    bool registeredYet = false;
    while (!stopping) {
      ws::ReadResult got = link->ws->read(kTurn);
      if (got.status == ws::ReadStatus::TimedOut) continue;
      if (got.status != ws::ReadStatus::Message) break;
      record(*link, got.message);
      if (!registeredYet) {
        if (got.message.kind != ws::Kind::Text || !do_register(link, got.message.data)) break;
        registeredYet = true;
        continue;
      }
      std::shared_ptr<Link> other;
      {
        std::lock_guard lock(mu);
        other = find(link->room, counterpart(link->role));
      }
      if (other) (void)other->ws->send(got.message);
    }
    if (!registeredYet) return;
    std::shared_ptr<Link> other;
    {
      std::lock_guard lock(mu);
      if (find(link->room, link->role) == link) links.erase({link->room, link->role});
      other = find(link->room, counterpart(link->role));
    }
    changed.notify_all();
    if (other) (void)other->ws->send_text(R"({"type":"peer-offline"})");
    link->ws->close();
  }
};

TestRelay::TestRelay(TestRelayOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->start();
}

TestRelay::~TestRelay() { impl_->stop(); }

uint16_t TestRelay::port() const { return impl_->listener.port(); }
std::string TestRelay::url() const { return "ws://127.0.0.1:" + std::to_string(port()); }
uint16_t TestRelay::tls_port() const { return impl_->tlsListener ? impl_->tlsListener->port() : 0; }
std::filesystem::path TestRelay::ca_file() const { return impl_->caPath; }

std::string TestRelay::last_server_name() const {
  std::lock_guard lock(impl_->mu);
  return impl_->serverName;
}

int TestRelay::tls_failures() const { return impl_->tlsFailures; }

std::vector<RelayRegistration> TestRelay::registrations() const {
  std::lock_guard lock(impl_->mu);
  return impl_->registered;
}

bool TestRelay::wait_registrations(const std::string& role, size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, limit, [&] {
    size_t n = 0;
    for (const RelayRegistration& r : impl_->registered) n += r.role == role ? 1 : 0;
    return n >= count;
  });
}

bool TestRelay::online(const std::string& room, const std::string& role) const {
  std::lock_guard lock(impl_->mu);
  return impl_->find(room, role) != nullptr;
}

int TestRelay::upgrade_attempts() const { return impl_->attempts; }
int TestRelay::refused_attempts() const { return impl_->refused; }
void TestRelay::set_refusing(bool refusing) { impl_->refusing = refusing; }

bool TestRelay::close_link(const std::string& room, const std::string& role, uint16_t code) {
  std::shared_ptr<Impl::Link> link;
  {
    std::lock_guard lock(impl_->mu);
    link = impl_->find(room, role);
  }
  if (!link) return false;
  link->ws->close(code);
  return true;
}

bool TestRelay::send_to(const std::string& room, const std::string& role, const std::string& text) {
  std::shared_ptr<Impl::Link> link;
  {
    std::lock_guard lock(impl_->mu);
    link = impl_->find(room, role);
  }
  return link && link->ws->send_text(text);
}

std::vector<RelayFrame> TestRelay::frames() const {
  std::lock_guard lock(impl_->mu);
  return impl_->recorded;
}

uint64_t TestRelay::control_frames(const std::string& room, const std::string& role) const {
  std::lock_guard lock(impl_->mu);
  std::shared_ptr<Impl::Link> link = impl_->find(room, role);
  return link ? link->ws->control_frames_received() : 0;
}

// ---- Phones and a bare peer ------------------------------------------------------------------

std::unique_ptr<RelayPhone> RelayPhone::connect(const std::string& url, const std::string& room, const std::string& role,
                                                const std::string& token) {
  ws::ConnectOptions options;
  options.name = "relay-phone";
  auto opened = ws::connect(url + "/", options);
  if (!opened) return nullptr;
  auto phone = std::unique_ptr<RelayPhone>(new RelayPhone);
  phone->ws_ = std::move(*opened);
  nlohmann::json reg{{"type", "register"}, {"role", role}, {"room", room}, {"token", token}};
  if (!phone->send(reg.dump())) return nullptr;
  if (phone->next_containing("\"registered\"").empty()) return nullptr;
  return phone;
}

bool RelayPhone::send(const std::string& text) { return static_cast<bool>(ws_->send_text(text)); }

std::string RelayPhone::next_text(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    ws::ReadResult got = ws_->read(std::max(left, std::chrono::milliseconds(1)));
    if (got.status == ws::ReadStatus::Message) {
      if (got.message.kind == ws::Kind::Text) return got.message.data;
      continue;
    }
    if (got.status != ws::ReadStatus::TimedOut) return "";
  }
  return "";
}

std::string RelayPhone::next_containing(const std::string& needle, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    std::string text = next_text(left);
    if (text.find(needle) != std::string::npos) return text;
    if (text.empty()) return "";
  }
  return "";
}

bool RelayPhone::silent_for(std::chrono::milliseconds span) {
  const auto deadline = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < deadline) {
    ws::ReadResult got = ws_->read(10ms);
    if (got.status == ws::ReadStatus::Message) return false;
  }
  return true;
}

struct RelayEcho::State {
  std::unique_ptr<ws::Connection> ws;
  std::atomic<bool> stopping{false};
  std::thread thread;
};

RelayEcho::RelayEcho(const std::string& url, const std::string& room, const std::string& role)
    : state_(std::make_shared<State>()) {
  ws::ConnectOptions options;
  options.name = "relay-echo";
  auto opened = ws::connect(url + "/", options);
  if (!opened) return;
  state_->ws = std::move(*opened);
  nlohmann::json reg{{"type", "register"}, {"role", role}, {"room", room}, {"token", ""}};
  (void)state_->ws->send_text(reg.dump());
  state_->thread = std::thread([s = state_.get()] {
    while (!s->stopping) {
      ws::ReadResult got = s->ws->read(kTurn);
      if (got.status == ws::ReadStatus::TimedOut) continue;
      if (got.status != ws::ReadStatus::Message) break;
      // The relay's own frames stay here.
      if (got.message.data.find("\"registered\"") != std::string::npos ||
          got.message.data.find("\"peer-") != std::string::npos) {
        continue;
      }
      (void)s->ws->send(std::move(got.message));
    }
  });
}

RelayEcho::~RelayEcho() {
  state_->stopping = true;
  if (state_->thread.joinable()) state_->thread.join();
}

}  // namespace quelt_test

#ifdef QUELT_TEST_RELAY_MAIN
// The relay as a process for the front end's walks: `quelt_test_relay [page-file]` prints
// "port <n>" and serves until its standard input closes.
#include <iostream>
#include <sstream>

int main(int argc, char** argv) {
  quelt_test::TestRelayOptions options;
  if (argc > 1) {
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream page;
    page << in.rdbuf();
    options.page = page.str();
  }
  quelt_test::TestRelay relay(std::move(options));
  std::cout << "port " << relay.port() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
#endif
