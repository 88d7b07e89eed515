/*
 * Runs a relay on loopback for tests: it pairs WebSocket links by room and role and forwards their
 * messages, and it carries visitors' HTTP and WebSocket traffic as frames over a tunnel link. An
 * accepted socket gets its own thread, where serve() picks the public side, the page, the tunnel
 * loop or the link loop from the request head. TLS connections are decrypted and piped to the
 * plain port, so they take the same path. Links and records are shared under one mutex, while a
 * visitor's stream has its own. Small clients that register with such a relay follow at the end.
 */
#include "support/test_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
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
#include "core/text.hpp"
#include "support/raw_peer.hpp"

namespace quelt_test {

namespace ws = quelt_lib::net::ws;
using namespace std::chrono_literals;
using quelt_lib::core::UniqueFd;

namespace {

// How long the accept, read and poll loops wait at a time before they look at `stopping` again; a
// longer turn would make stop() slower.
constexpr auto kTurn = 50ms;
constexpr auto kForwardWait = 10s;

// Video roles pair only with video roles, so one room can hold both pairs at once. The empty
// result for an unknown role is what do_register uses to refuse a registration.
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
  // OpenSSL's free functions accept null, so the Pki of a relay without TLS, which is never
  // filled, is destroyed the same way.
  ~Pki() {
    X509_free(cert);
    EVP_PKEY_free(key);
    X509_free(ca);
    EVP_PKEY_free(caKey);
  }
};

// The context tells OpenSSL which certificates are issuer and subject while it builds the
// extension from its text form. X509_add_ext stores a copy (-1 appends it), so the original is
// freed here.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Without an issuer the certificate is self-signed: it names its own subject as issuer and is
// signed with its own key. The extensions have to be added before X509_sign, because the signature
// covers them.
X509* make_cert(EVP_PKEY* key, const char* name, X509* issuer, EVP_PKEY* issuerKey, long serial, bool ca) {
  X509* cert = X509_new();
  // The version field counts from zero, so 2 means X.509 v3, the version that has extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from an hour ago, so that a peer whose clock runs a little behind does not see a
  // certificate from the future.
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
    // There is no entry for an IP address, so a client that checks the host name has to connect to
    // "localhost" and not to 127.0.0.1.
    add_extension(cert, signer, NID_subject_alt_name, "DNS:localhost");
    add_extension(cert, signer, NID_ext_key_usage, "serverAuth");
  }
  X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256());
  return cert;
}

// The CA comes first because its name and key go into the second certificate. A client that trusts
// just the CA can then verify the relay.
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

// Gives back what has arrived once the blank line is in, but also after 5 seconds of silence, a
// closed socket or 64 KiB. parse_head tells these cases apart by the missing blank line. The
// result may run past the blank line, since recv takes whatever is there; serve_public treats that
// rest as the start of the body.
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

// The head is taken by value so that it can be lower-cased here while the caller's bytes, which
// may still be passed on, stay as they came.
bool asks_for_upgrade(std::string head) {
  for (char& c : head) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return head.find("upgrade: websocket") != std::string::npos;
}

// One send may take only part of the bytes, so it goes on from `at`. MSG_NOSIGNAL turns a peer
// that has gone into an error result; otherwise SIGPIPE would end the test process. After an error
// the rest is dropped without a report.
void write_all(int fd, std::string_view bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

// An empty UniqueFd means that the connection failed; callers test it with open().
UniqueFd connect_loopback(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return {};
  return fd;
}

// ---- The tunnels' side ------------------------------------------------------------------------

constexpr const char* kTunnelTarget = "/__quelt_tunnel__";
// The request kinds go from the relay to the link and describe one HTTP visitor: a head, any
// number of body pieces and an end, or an abort when the visitor leaves before its answer is
// complete.
constexpr uint8_t kReqHead = 0x01, kReqBody = 0x02, kReqEnd = 0x03, kReqAbort = 0x04;
constexpr uint8_t kRespHead = 0x10, kRespBody = 0x11, kRespEnd = 0x12, kRespError = 0x13;
// kWsOpen takes the place of kReqHead for a visitor that asks for an upgrade. Data and close
// frames travel in both directions.
constexpr uint8_t kWsOpen = 0x20, kWsData = 0x22, kWsClose = 0x23;
constexpr uint8_t kLinkGone = 0x00;  // ours: the link ended under a stream
constexpr size_t kBodyFrame = 64 * 1024;
// Frames of the link's answer up to this size its reader writes to the visitor itself.
constexpr size_t kDirectBytes = 4 * 1024;

// The peer's side of the frame layout: kind, id (big-endian), payload.
std::string frame(uint8_t kind, uint32_t id, std::string_view payload = {}) {
  std::string out(5, '\0');
  out[0] = static_cast<char>(kind);
  // The highest byte of the id goes first: id 258 (0x0102) gives the bytes 0, 0, 1, 2 after the
  // kind.
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<char>((id >> (24 - 8 * i)) & 0xff);
  out.append(payload);
  return out;
}

// Repeated headers stay separate entries in the order they came. header() ignores case and gives
// the first match, and "" stands for a missing header as well as an empty one.
struct ParsedHead {
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;
  size_t end = std::string::npos;  // just past the blank line
  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (quelt_lib::core::text::ascii_iequals(n, name)) return v;
    }
    return "";
  }
};

ParsedHead parse_head(const std::string& head) {
  ParsedHead out;
  const size_t blank = head.find("\r\n\r\n");
  // Without a blank line the result is empty and `end` stays npos, which serve_public checks
  // before it cuts the body off.
  if (blank == std::string::npos) return out;
  out.end = blank + 4;
  size_t at = head.find("\r\n");
  const std::string line = head.substr(0, at);
  const size_t sp1 = line.find(' ');
  const size_t sp2 = line.find(' ', sp1 == std::string::npos ? sp1 : sp1 + 1);
  if (sp1 != std::string::npos) {
    out.method = line.substr(0, sp1);
    out.target = line.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
  }
  // `at` stands on the CRLF before the next field. In "GET / HTTP/1.1\r\nA: b\r\n\r\n" it starts
  // at 14, the field runs from 16 to 20, and 20 is also where the blank line's mark begins, so the
  // loop ends there.
  while (at < blank) {
    const size_t next = head.find("\r\n", at + 2);
    const std::string field = head.substr(at + 2, next - at - 2);
    at = next;
    const size_t colon = field.find(':');
    // A line without a colon is skipped rather than failing the whole head.
    if (colon == std::string::npos) continue;
    out.headers.emplace_back(field.substr(0, colon),
                             std::string(quelt_lib::core::text::trim(std::string_view(field).substr(colon + 1))));
  }
  return out;
}

// "<sub>.localhost" or "<sub>.127.0.0.1", any port: the prefix; otherwise "".
std::string public_sub(const ParsedHead& head) {
  std::string host = head.header("host");
  // The port is cut off first: "Demo.localhost:8080" becomes "Demo.localhost", then
  // "demo.localhost", and the result is "demo".
  if (const size_t colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view base : {".localhost", ".127.0.0.1"}) {
    // The host must be longer than the base, since an empty prefix would read as "not a public
    // host" in serve().
    if (host.size() > base.size() && host.ends_with(base)) {
      std::string sub = host.substr(0, host.size() - base.size());
      // Only a single label: "127.0.0.1" itself is no prefix of "0.1".
      if (sub.find('.') == std::string::npos) return sub;
    }
  }
  return "";
}

std::string reply_502(const std::string& why) {
  return "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(why.size()) +
         "\r\nConnection: close\r\n\r\n" + why;
}

// The visitor's status line and headers from the link's answer head.
std::string answer_head(std::string_view payload) {
  auto h = nlohmann::json::parse(payload, nullptr, false);
  // A payload that is not a JSON object is replaced by an empty one, so the visitor gets status
  // 502 with no headers from the link.
  if (!h.is_object()) h = nlohmann::json::object();
  std::string text = "HTTP/1.1 " + std::to_string(h.value("status", 502)) + " " + h.value("statusText", std::string()) + "\r\n";
  if (h.contains("headers") && h["headers"].is_object()) {
    for (auto& [name, value] : h["headers"].items()) {
      // The link's own Connection header is left out because the head ends with "Connection:
      // close", which matches how serve_public ends the connection after the answer.
      if (quelt_lib::core::text::ascii_iequals(name, "connection")) continue;
      // A value may be one string or an array of them. An array gives a line per entry, so
      // "Set-Cookie": ["a=1", "b=2"] becomes two header lines; entries that are not strings are
      // skipped.
      for (const auto& one : value.is_array() ? value : nlohmann::json::array({value})) {
        if (one.is_string()) text += name + ": " + one.get<std::string>() + "\r\n";
      }
    }
  }
  return text + "Connection: close\r\n\r\n";
}

// Bytes both ways between two sockets until either side closes.
void pipe_both_ways(int a, int b, const std::atomic<bool>& stopping) {
  std::vector<char> buffer(256 * 1024);
  while (!stopping) {
    pollfd waiting[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (::poll(waiting, 2, static_cast<int>(kTurn.count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // Hang-ups and errors show in revents too, not just readable bytes. They lead to a recv that
      // returns 0 or less, which ends the pipe.
      if (waiting[i].revents == 0) continue;
      const ssize_t n = ::recv(waiting[i].fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) return;
      write_all(waiting[1 - i].fd, std::string(buffer.data(), static_cast<size_t>(n)));
    }
  }
}

}  // namespace

struct TestRelay::Impl {
  // One open WebSocket. Role and room stay empty until the peer has registered. It is held by
  // shared_ptr so that a thread can look it up under `mu` and still use it after letting go, even
  // if it leaves the maps meanwhile.
  struct Link {
    std::unique_ptr<ws::Connection> ws;
    std::string role, room;
  };

  // Set before start() and not changed afterwards, so the threads read it without a lock.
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

  // Guards the links, records, streams and thread lists below; the content of a Stream has its own
  // lock. Sends on a link happen after this lock is released, so that one slow peer does not hold
  // up the whole relay.
  mutable std::mutex mu;
  // Notified when a link registers or goes and when a tunnel reply is recorded. The wait methods
  // of TestRelay depend on it, so new state they should wait for needs a notify as well.
  mutable std::condition_variable changed;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<Link>> links;  // (room, role)
  std::vector<RelayRegistration> registered;
  std::vector<RelayFrame> recorded;
  std::string serverName;
  std::vector<std::thread> threads;
  // Threads that have finished, joined at the next spawn: a bench's thousands of visitors must
  // not pile up until the relay stops.
  std::vector<std::thread::id> finished;

  // The tunnel link and the visitors' streams on it.
  // A visitor's stream. A relay's reader would write the answer to the visitor itself; here it
  // does so for small frames, whose hand-off would cost more than the write. Larger ones wait in
  // `backlog` (whole, without a copy) for the visitor's own thread, so that the link's reader goes
  // on reading while they are written; that thread also watches the socket for the visitor's bytes.
  struct Pending {
    uint8_t kind;
    std::string frame;  // as it came from the link
    size_t at;          // where its payload starts
  };
  struct Stream {
    const Link* link = nullptr;
    bool websocket = false;
    UniqueFd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};  // backlog or end, for the visitor's thread
    std::mutex mu;
    // Borrowed: serve_public owns the socket and sets `ended` under `mu` before it closes it.
    int fd = -1;  // the visitor's socket
    bool ended = false;  // the answer is complete (or the visitor's thread let go): nothing more is written
    bool draining = false;  // the visitor's thread is writing what it took from the backlog; it looks again after
    bool headSent = false;
    std::deque<Pending> backlog;

    void signal() {
      const uint64_t one = 1;
      [[maybe_unused]] const ssize_t written = ::write(wake.get(), &one, sizeof one);
    }

    // On the link's reader (under mu), without waiting: what the socket does not take at once
    // goes to the backlog. On the visitor's thread: all of it, waiting.
    void put(std::string_view bytes, bool onReader) {
      if (!onReader) return write_all(fd, bytes);
      while (!bytes.empty()) {
        // MSG_DONTWAIT applies to this call alone. The socket itself stays blocking, which the
        // visitor's thread relies on in write_all.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          // Only the unsent tail waits: if 300 of 1000 bytes went out, 700 are queued. It is
          // queued as kRespBody even when it belongs to an answer head, because it is finished
          // text by now and kRespHead would parse it as JSON again.
          backlog.push_back({kRespBody, std::string(bytes), 0});
          signal();
          return;
        }
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<size_t>(n));
      }
    }

    // One frame of the answer; true when it ends the answer.
    bool apply(uint8_t kind, std::string_view payload, bool onReader) {
      switch (kind) {
        case kRespHead:
          put(answer_head(payload), onReader);
          headSent = true;
          return false;
        case kRespBody:
        case kWsData:
          put(payload, onReader);
          return false;
        case kRespEnd:
        case kWsClose:
          return true;
        case kRespError:
        case kLinkGone:
          // A 502 can be sent only while no answer head has gone out. For a WebSocket `headSent`
          // cannot tell, since its bytes come as kWsData, so that stream just ends.
          if (!headSent && !websocket) put(reply_502(kind == kRespError ? "tunnel refused" : "tunnel gone"), onReader);
          return true;
        default:
          return false;
      }
    }

    // A frame from the link's reader; its payload starts at `at`.
    void deliver(uint8_t kind, std::string frame, size_t at) {
      std::lock_guard lock(mu);
      if (ended) return;
      // A small frame may be written here only when nothing is ahead of it, neither waiting in the
      // backlog nor in the hands of the visitor's thread. Otherwise it would overtake earlier
      // bytes of the same answer.
      if (draining || !backlog.empty() || frame.size() - at > kDirectBytes) {
        backlog.push_back({kind, std::move(frame), at});
        // No wake-up is needed while draining, as the visitor's thread looks at the backlog again
        // before it goes back to poll.
        if (!draining) signal();
        return;
      }
      if (!apply(kind, std::string_view(frame).substr(at), true)) return;
      // The last write left a tail behind, so the end has to queue after it. The visitor's thread
      // was already signalled by put() and finishes when it reaches this piece.
      if (!backlog.empty()) {
        backlog.push_back({kRespEnd, {}, 0});
        return;
      }
      // The visitor sees the end now; its thread only tidies up.
      ended = true;
      ::shutdown(fd, SHUT_WR);
      signal();
    }
  };
  std::shared_ptr<Link> tunnel;
  std::map<std::string, std::shared_ptr<Link>> tunnelBySub;  // with routeBySub
  std::map<uint32_t, std::shared_ptr<Stream>> streams;
  uint32_t lastStream = 0;
  std::vector<RelayTunnelRegistration> tunnelRegs;
  std::optional<std::string> tunnelAnswer;
  std::vector<std::string> taken;
  std::vector<std::string> tunnelReplies;

  void start() {
    threads.emplace_back([this] { accept_loop(listener, false); });
    if (options.tls) {
      make_pki(pki);
      // Process id and port together keep the files of parallel test processes, and of several
      // relays in one process, apart.
      caPath = std::filesystem::temp_directory_path() /
               ("quelt-test-ca-" + std::to_string(::getpid()) + "-" + std::to_string(listener.port()) + ".pem");
      write_pem(caPath, pki.ca);
      tlsCtx = SSL_CTX_new(TLS_server_method());
      // The context takes its own references to the certificate and the key, so freeing it in
      // stop() does not clash with the Pki destructor, which runs later.
      SSL_CTX_use_certificate(tlsCtx, pki.cert);
      SSL_CTX_use_PrivateKey(tlsCtx, pki.key);
      tlsListener = std::make_unique<Listener>();
      threads.emplace_back([this] { accept_loop(*tlsListener, true); });
    }
  }

  // The flag is set before the lock is taken, so once the list has been swapped out spawn() can
  // add nothing more. The joins run without `mu`, because a finishing thread needs it to enter its
  // id; joining under the lock would deadlock.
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
    std::vector<std::thread> done;
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      // A thread enters its id as its last step, so the joins at the end of this method are short.
      // They still run after the lock is released, to keep it free for others.
      for (std::thread::id id : finished) {
        auto it = std::find_if(threads.begin(), threads.end(), [&](const std::thread& t) { return t.get_id() == id; });
        if (it == threads.end()) continue;
        done.push_back(std::move(*it));
        threads.erase(it);
      }
      finished.clear();
      threads.emplace_back([this, work = std::move(work)] {
        work();
        std::lock_guard lock(mu);
        finished.push_back(std::this_thread::get_id());
      });
    }
    for (std::thread& t : done) t.join();
  }

  void accept_loop(Listener& from, bool tls) {
    while (!stopping) {
      UniqueFd socket = from.accept(kTurn);
      if (!socket.open()) continue;
      // std::function takes only copyable callables, so the lambda holds the socket through a
      // shared_ptr and moves it out when its thread runs.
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
    // A client that does not accept the certificate breaks off the handshake, which fails here and
    // shows in tls_failures().
    if (SSL_accept(ssl) != 1) {
      ++tlsFailures;
      SSL_free(ssl);
      return;
    }
    {
      // The host name the client sent in its handshake. Only the latest one is kept, and it is ""
      // when the client sent none.
      const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      std::lock_guard lock(mu);
      serverName = name ? name : "";
    }
    UniqueFd plain = connect_loopback(listener.port());
    char buffer[16 * 1024];
    while (!stopping && plain.open()) {
      // Bytes that OpenSSL has already decrypted do not make the socket readable, so they are
      // taken before polling. Otherwise they would wait until the client sent something more.
      if (SSL_pending(ssl) == 0) {
        pollfd waiting[2] = {{socket.get(), POLLIN, 0}, {plain.get(), POLLIN, 0}};
        if (::poll(waiting, 2, static_cast<int>(kTurn.count())) <= 0) continue;
        if (waiting[1].revents != 0) {
          const ssize_t n = ::recv(plain.get(), buffer, sizeof buffer, 0);
          if (n <= 0 || SSL_write(ssl, buffer, static_cast<int>(n)) <= 0) break;
          // Going round again means that SSL_read is reached only with decrypted bytes pending or
          // an event on the TLS socket, so it is not called while just the plain side has data.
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

  // The public host is tested first, because a visitor's own WebSocket upgrade belongs to the
  // tunnel and must not be taken for a relay link. Of the rest, a request without an upgrade gets
  // the page, and an upgrade becomes a tunnel or a pair link by its path.
  void serve(UniqueFd socket) {
    std::string head = read_head(socket.get());
    const ParsedHead parsed = parse_head(head);
    if (std::string sub = public_sub(parsed); !sub.empty()) {
      serve_public(std::move(socket), head, parsed, sub);
      return;
    }
    if (!asks_for_upgrade(head)) {
      write_all(socket.get(), "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                                  std::to_string(options.page.size()) + "\r\nConnection: close\r\n\r\n" + options.page);
      ::shutdown(socket.get(), SHUT_WR);
      return;
    }
    ++attempts;
    ws::AcceptOptions accept;
    accept.name = "test-relay";
    // The check runs as part of the upgrade, so a refused client sees an HTTP 503 and not a
    // WebSocket that closes. Such a client counts in `attempts` and in `refused`.
    accept.check = [this](const quelt_lib::core::http::RequestHead&) -> std::optional<quelt_lib::core::http::Reply> {
      if (!refusing) return std::nullopt;
      ++refused;
      return quelt_lib::core::http::Reply{503, {}, "busy"};
    };
    auto opened = ws::accept(std::move(socket), std::move(head), accept);
    if (!opened) return;
    auto link = std::make_shared<Link>();
    link->ws = std::move(*opened);
    // The query is no part of the comparison, so the tunnel path followed by "?a=b" still counts.
    // `parsed` holds its own strings and stays valid although `head` has been moved away.
    if (std::string_view(parsed.target).substr(0, parsed.target.find('?')) == kTunnelTarget) {
      run_tunnel(link, parsed.target);
    } else {
      run_link(link);
    }
  }

  // A scripted answer wins and goes out as it is. Otherwise each enabled name lands in one of two
  // lists: with "a" and "b" enabled, "c" disabled and "b" taken, active is ["a"], conflicts is
  // ["b"], and "c" is in neither.
  std::string tunnel_answer(const RelayTunnelRegistration& reg) {
    std::lock_guard lock(mu);
    if (tunnelAnswer) return *tunnelAnswer;
    nlohmann::json active = nlohmann::json::array(), conflicts = nlohmann::json::array();
    for (const RelayTunnelEntry& t : reg.tunnels) {
      if (!t.enabled) continue;
      const bool isTaken = std::find(taken.begin(), taken.end(), t.sub) != taken.end();
      (isTaken ? conflicts : active).push_back(t.sub);
    }
    return nlohmann::json{{"type", "tunnel-registered"}, {"active", active}, {"conflicts", conflicts}}.dump();
  }

  void run_tunnel(const std::shared_ptr<Link>& link, const std::string& target) {
    ws::ReadResult first = link->ws->read(std::chrono::seconds(5));
    // The first message must be the registration as text; silence for 5 seconds or a binary
    // message ends the link.
    if (first.status != ws::ReadStatus::Message || first.message.kind != ws::Kind::Text) return;
    if (options.recordTunnel) record(*link, first.message);
    auto parsed = nlohmann::json::parse(first.message.data, nullptr, false);
    if (!parsed.is_object() || parsed.value("type", "") != "tunnel-register") {
      link->ws->close(ws::kClosePolicy);
      return;
    }
    RelayTunnelRegistration reg;
    reg.target = target;
    reg.secret = parsed.value("secret", "");
    reg.room = parsed.value("room", "");
    reg.token = parsed.value("token", "");
    if (parsed.contains("tunnels") && parsed["tunnels"].is_array()) {
      for (const auto& t : parsed["tunnels"]) {
        if (t.is_object()) reg.tunnels.push_back({t.value("sub", ""), t.value("enabled", false)});
      }
    }
    link->role = "tunnel";
    link->room = reg.room;
    const std::string answer = tunnel_answer(reg);
    {
      std::lock_guard lock(mu);
      tunnelRegs.push_back(reg);
      // The newest link takes this place without closing the one before it. Streams opened on the
      // older link keep using it, because each remembers its own link.
      tunnel = link;
      if (options.routeBySub) {
        for (const RelayTunnelEntry& t : reg.tunnels) {
          if (t.enabled) tunnelBySub[t.sub] = link;
        }
      }
    }
    // Waiters are woken before the answer is sent, so wait_tunnel_registrations can return before
    // the client has seen its answer.
    changed.notify_all();
    (void)link->ws->send_text(answer);
    while (!stopping) {
      ws::ReadResult got = link->ws->read(kTurn);
      if (got.status == ws::ReadStatus::TimedOut) continue;
      if (got.status != ws::ReadStatus::Message) break;
      const bool binary = got.message.kind == ws::Kind::Binary;
      if (options.recordTunnel) {
        record(*link, got.message);
        if (binary) {
          std::lock_guard lock(mu);
          tunnelReplies.push_back(got.message.data);
        }
        changed.notify_all();
      }
      // A frame has one kind byte and four id bytes, so anything shorter is passed over, as are
      // text messages.
      if (!binary || got.message.data.size() < 5) continue;
      const std::string& m = got.message.data;
      uint32_t id = 0;
      // Reverses frame(): the bytes 0, 0, 1, 2 give 258. The cast keeps a byte above 127 from
      // turning into a negative number.
      for (int i = 1; i < 5; ++i) id = (id << 8) | static_cast<uint8_t>(m[i]);
      std::shared_ptr<Stream> stream;
      {
        std::lock_guard lock(mu);
        auto it = streams.find(id);
        // Ids are counted across the tunnel links together, so a frame is accepted only from the
        // link on which its stream was opened.
        if (it != streams.end() && it->second->link == link.get()) stream = it->second;
      }
      // Read before the call below, which moves the message that `m` refers to.
      const auto kind = static_cast<uint8_t>(m[0]);
      if (stream) stream->deliver(kind, std::move(got.message.data), 5);
    }
    std::vector<std::shared_ptr<Stream>> orphans;
    {
      std::lock_guard lock(mu);
      // A newer link may have taken over by now, so only entries that still point to this one are
      // removed.
      if (tunnel == link) tunnel = nullptr;
      std::erase_if(tunnelBySub, [&](const auto& entry) { return entry.second == link; });
      for (auto& [id, stream] : streams) {
        if (stream->link == link.get()) orphans.push_back(stream);
      }
    }
    changed.notify_all();
    // Ends the visitors still waiting on this link. An HTTP visitor with no answer head yet gets a
    // 502, the others just see the end. It runs after `mu` is released because it may write to
    // their sockets.
    for (auto& stream : orphans) stream->deliver(kLinkGone, {}, 0);
    link->ws->close();
  }

  // A visitor of the public side: its request or upgrade as frames on the link, the link's
  // answer back.
  // A visitor's frames wait for room on the link rather than being lost.
  static void to_link(Link& link, std::string bytes) { (void)link.ws->send_binary(std::move(bytes), std::chrono::seconds(5)); }

  void serve_public(UniqueFd socket, const std::string& head, const ParsedHead& parsed, const std::string& sub) {
    // A bridged name skips the frames altogether: bytes go straight to a local port. The head goes
    // first, as read_head has already taken it from the socket.
    if (auto bridged = options.rawBridge.find(sub); bridged != options.rawBridge.end()) {
      UniqueFd local = connect_loopback(bridged->second);
      if (!local.open()) return write_all(socket.get(), reply_502("no local server"));
      write_all(local.get(), head);
      pipe_both_ways(socket.get(), local.get(), stopping);
      return;
    }
    if (parsed.end == std::string::npos) return;
    const bool websocket = asks_for_upgrade(head.substr(0, parsed.end));
    auto stream = std::make_shared<Stream>();
    stream->fd = socket.get();
    stream->websocket = websocket;
    std::shared_ptr<Link> link;
    uint32_t id = 0;
    {
      std::lock_guard lock(mu);
      link = tunnel;
      // A name without a route of its own falls back to the latest tunnel link.
      if (auto routed = tunnelBySub.find(sub); routed != tunnelBySub.end()) link = routed->second;
      if (link) {
        id = ++lastStream;
        stream->link = link.get();
        // The stream has to be in the map before its first frame leaves. The link may answer at
        // once, and its reader drops frames whose id it cannot find.
        streams[id] = stream;
      }
    }
    if (!link) return write_all(socket.get(), reply_502("no tunnel link"));
    nlohmann::json headers = nlohmann::json::object();
    for (const auto& [name, value] : parsed.headers) {
      if (!headers.contains(name)) {
        headers[name] = value;
      } else {
        // A repeated header turns its value into an array in the order received: "X: 1" and "X: 2"
        // become "X": ["1", "2"], the shape answer_head also reads.
        if (!headers[name].is_array()) headers[name] = nlohmann::json::array({headers[name]});
        headers[name].push_back(value);
      }
    }
    nlohmann::json request{{"sub", sub}, {"method", parsed.method}, {"url", parsed.target}, {"headers", headers}};
    to_link(*link, frame(websocket ? kWsOpen : kReqHead, id, request.dump()));
    // read_head may have read past the blank line. These bytes are the start of the body, or the
    // first WebSocket data, and are sent before more is read from the socket.
    std::string rest = head.substr(parsed.end);
    if (websocket) {
      if (!rest.empty()) to_link(*link, frame(kWsData, id, rest));
    } else {
      const std::string lengthText = parsed.header("content-length");
      uint64_t left = lengthText.empty() ? 0 : std::stoull(lengthText);
      std::vector<char> buffer(kBodyFrame);
      while (left > 0 && !stopping) {
        if (rest.empty()) {
          const ssize_t n = ::recv(socket.get(), buffer.data(), buffer.size(), 0);
          if (n <= 0) break;
          rest.assign(buffer.data(), static_cast<size_t>(n));
        }
        // Bytes beyond the declared length are not passed on: with 10 left and 25 in `rest`, ten
        // go to the link and the others are dropped.
        const size_t take = static_cast<size_t>(std::min<uint64_t>(left, rest.size()));
        to_link(*link, frame(kReqBody, id, std::string_view(rest).substr(0, take)));
        left -= take;
        rest.clear();
      }
      to_link(*link, frame(kReqEnd, id));
    }
    // The answer may have begun while the body was still going out. Small frames are then written
    // by the link's reader right away, while larger ones wait in the backlog until this call.
    relay_answer(socket.get(), *stream, *link, id, websocket);
    {
      std::lock_guard lock(mu);
      // From here the link's reader finds no stream for this id. One that looked it up earlier
      // still holds its shared_ptr and is stopped by `ended` below.
      streams.erase(id);
    }
    {
      // The link's reader must not write to the socket once it closes.
      std::lock_guard lock(stream->mu);
      stream->ended = true;
    }
    ::shutdown(socket.get(), SHUT_WR);
  }

  // Until the answer is complete or the visitor goes: writes what the link's reader left in the
  // backlog, and passes the visitor's own bytes (a WebSocket's) to the link.
  void relay_answer(int fd, Stream& stream, Link& link, uint32_t id, bool websocket) {
    std::vector<char> buffer(kBodyFrame);
    while (!stopping) {
      pollfd waiting[2] = {{fd, POLLIN, 0}, {stream.wake.get(), POLLIN, 0}};
      if (::poll(waiting, 2, static_cast<int>(kTurn.count())) <= 0) continue;
      if (waiting[1].revents != 0) {
        uint64_t count;
        // Reading resets the counter, so several signals make one wake-up. It happens before the
        // backlog is looked at; a frame queued afterwards signals again and is not missed.
        [[maybe_unused]] const ssize_t drained = ::read(stream.wake.get(), &count, sizeof count);
      }
      for (;;) {
        std::deque<Pending> taken;
        {
          std::lock_guard lock(stream.mu);
          if (stream.backlog.empty()) {
            // Cleared only under the lock and with the backlog empty. The link's reader thus
            // either sees `draining` and queues its frame, or finds nothing ahead of it and may
            // write.
            stream.draining = false;
            if (stream.ended) return;
            break;
          }
          // Takes the whole backlog at once, so that the writing below runs without the lock and
          // the link's reader can go on queueing while a slow visitor holds this thread up.
          taken.swap(stream.backlog);
          stream.draining = true;
        }
        for (const Pending& p : taken) {
          // Returns at the end frame with `draining` still set, so a late frame is queued and not
          // written until serve_public sets `ended`.
          if (stream.apply(p.kind, std::string_view(p.frame).substr(p.at), false)) return;
        }
      }
      // The visitor's side: a WebSocket's bytes, or a visitor that went away.
      if (waiting[0].revents != 0) {
        // Bytes an HTTP visitor sends after its request are read and dropped. Left in the socket,
        // they would make poll return at once in each turn.
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
          // Lets the client behind the link know that nobody waits for this answer any more.
          to_link(link, frame(websocket ? kWsClose : kReqAbort, id));
          return;
        }
        if (websocket) to_link(link, frame(kWsData, id, std::string_view(buffer.data(), static_cast<size_t>(n))));
      }
    }
  }

  void record(const Link& link, const ws::Message& m) {
    // A registration is recorded before it is handled, so its frame carries an empty role and
    // room; later frames carry the registered ones.
    std::lock_guard lock(mu);
    recorded.push_back({link.role, link.room, m.kind == ws::Kind::Binary, m.data});
  }

  // The caller must hold `mu`. It is not taken here because the callers already have it, and
  // locking it twice on one thread is not allowed.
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
      // Looked up before the new link overwrites the entry. The older one is closed after the lock
      // is released, and its thread then finds that the entry is no longer its own.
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
      // With recordLinks off, only what a link sends up to its registration is kept.
      if (options.recordLinks || !registeredYet) record(*link, got.message);
      if (!registeredYet) {
        if (got.message.kind != ws::Kind::Text || !do_register(link, got.message.data)) break;
        registeredYet = true;
        continue;
      }
      std::shared_ptr<Link> other;
      {
        std::lock_guard lock(mu);
        // Looked up afresh for each message, since the counterpart can come, go or be replaced at
        // any time. While there is none, the message is dropped.
        other = find(link->room, counterpart(link->role));
      }
      // A slow reader holds its sender back instead of losing frames.
      if (other) (void)other->ws->send(got.message, kForwardWait);
    }
    if (!registeredYet) return;
    std::shared_ptr<Link> other;
    {
      std::lock_guard lock(mu);
      // A displaced link finds its successor under the same key and must leave it there; erasing
      // by key alone would take the new link offline.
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
// 0 when the relay runs without TLS.
uint16_t TestRelay::tls_port() const { return impl_->tlsListener ? impl_->tlsListener->port() : 0; }
// Empty without TLS. The file is removed when the relay stops, so a client has to load it before
// that.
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

// Counts registrations since the start, not open links: a host that registers, drops and comes
// back counts as 2.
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

// The link is closed outside the lock and removed from the map by its own thread, so online() may
// still be true just after this returns. False means there was no such link.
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

// Reads the count of the connection now registered under this role, so it does not carry over from
// an earlier one. The result is also 0 when no link is there.
uint64_t TestRelay::control_frames(const std::string& room, const std::string& role) const {
  std::lock_guard lock(impl_->mu);
  std::shared_ptr<Impl::Link> link = impl_->find(room, role);
  return link ? link->ws->control_frames_received() : 0;
}

std::vector<RelayTunnelRegistration> TestRelay::tunnel_registrations() const {
  std::lock_guard lock(impl_->mu);
  return impl_->tunnelRegs;
}

bool TestRelay::wait_tunnel_registrations(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->tunnelRegs.size() >= count; });
}

// Applies to registrations answered after this call; nullopt brings the computed answer back.
void TestRelay::set_tunnel_answer(std::optional<std::string> text) {
  std::lock_guard lock(impl_->mu);
  impl_->tunnelAnswer = std::move(text);
}

void TestRelay::set_tunnel_taken(std::vector<std::string> subs) {
  std::lock_guard lock(impl_->mu);
  impl_->taken = std::move(subs);
}

bool TestRelay::tunnel_online() const {
  std::lock_guard lock(impl_->mu);
  return impl_->tunnel != nullptr;
}

bool TestRelay::send_tunnel_text(const std::string& text) {
  std::shared_ptr<Impl::Link> link;
  {
    std::lock_guard lock(impl_->mu);
    link = impl_->tunnel;
  }
  return link && link->ws->send_text(text);
}

// No frame header is added, so the caller has to supply the kind byte and the id when it wants a
// complete frame.
bool TestRelay::send_tunnel_binary(const std::string& bytes) {
  std::shared_ptr<Impl::Link> link;
  {
    std::lock_guard lock(impl_->mu);
    link = impl_->tunnel;
  }
  return link && link->ws->send_binary(bytes);
}

bool TestRelay::close_tunnel(uint16_t code) {
  std::shared_ptr<Impl::Link> link;
  {
    std::lock_guard lock(impl_->mu);
    link = impl_->tunnel;
  }
  if (!link) return false;
  link->ws->close(code);
  return true;
}

// Filled only when options.recordTunnel is set.
std::vector<std::string> TestRelay::tunnel_replies() const {
  std::lock_guard lock(impl_->mu);
  return impl_->tunnelReplies;
}

// Looks through the replies recorded so far on each wake-up, so one that came before the call
// counts too. `match` runs with the lock held and must not call back into the relay.
bool TestRelay::wait_tunnel_reply(const std::function<bool(const std::string&)>& match,
                                  std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, limit, [&] {
    return std::any_of(impl_->tunnelReplies.begin(), impl_->tunnelReplies.end(), match);
  });
}

// Ids count up from 1, so the last one is also the number of streams opened since the start,
// closed ones included.
uint32_t TestRelay::tunnel_streams() const {
  std::lock_guard lock(impl_->mu);
  return impl_->lastStream;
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
  // Returning only after the confirmation means that the relay already knows this phone when the
  // test goes on. Failing at an earlier step gives null as well.
  if (phone->next_containing("\"registered\"").empty()) return nullptr;
  return phone;
}

bool RelayPhone::send(const std::string& text) { return static_cast<bool>(ws_->send_text(text)); }

// Binary messages are skipped, and since the deadline is fixed at the start they do not lengthen
// the wait. The result is "" after a timeout or a closed link, and also for an empty text message.
std::string RelayPhone::next_text(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The deadline may pass between the loop's test and this line; the floor of 1 ms keeps a zero
    // or negative wait from reaching read().
    ws::ReadResult got = ws_->read(std::max(left, std::chrono::milliseconds(1)));
    if (got.status == ws::ReadStatus::Message) {
      if (got.message.kind == ws::Kind::Text) return got.message.data;
      continue;
    }
    if (got.status != ws::ReadStatus::TimedOut) return "";
  }
  return "";
}

// Texts without the needle are consumed on the way, so a test has to wait for messages in the
// order they arrive. They share one deadline.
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
  // After a failed connect there is no thread, which is why the destructor tests joinable().
  if (!opened) return;
  state_->ws = std::move(*opened);
  nlohmann::json reg{{"type", "register"}, {"role", role}, {"room", room}, {"token", ""}};
  (void)state_->ws->send_text(reg.dump());
  // The thread holds a plain pointer into the state. The destructor joins it before `state_` is
  // let go, so the pointer outlives its use.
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
  // std::endl flushes. Through a pipe the line would otherwise stay in the buffer while the
  // starting process waits for the port.
  std::cout << "port " << relay.port() << std::endl;
  std::string line;
  // Input is read only to wait for its end; returning then runs the relay's destructor, which
  // stops its threads.
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
#endif
