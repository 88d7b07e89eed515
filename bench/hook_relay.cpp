// How long one hook event costs the agent CLI: `quelt --hook-relay` end to end (start, POST to a
// loopback server, print, exit) against the same POST made by curl in the same run.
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
#include <string>
#include <thread>
#include <vector>

#include "core/process.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using quelt_lib::core::ProcessSpec;

constexpr const char* kPayload =
    R"({"hookEventName":"PostToolUse","sessionId":"bench","toolName":"read_file","toolInput":{"path":"src/main.cpp"}})";

// Answers every request with 200 "{}" as fast as it can, one connection at a time.
class FixedAnswerServer {
 public:
  FixedAnswerServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(fd_, 16) < 0) {
      std::perror("bench server");
      std::exit(1);
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~FixedAnswerServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  void loop() {
    static const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string buf;
      char chunk[8192];
      size_t want = std::string::npos;
      while (buf.size() < want) {
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0) break;
        ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buf.append(chunk, static_cast<size_t>(n));
        size_t head = buf.find("\r\n\r\n");
        if (head == std::string::npos || want != std::string::npos) continue;
        size_t length = 0;
        for (const char* key : {"Content-Length:", "content-length:"}) {
          size_t at = buf.find(key);
          if (at != std::string::npos && at < head) length = std::strtoul(buf.c_str() + at + 15, nullptr, 10);
        }
        want = head + 4 + length;
      }
      (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::shutdown(c, SHUT_WR);
      while (::recv(c, chunk, sizeof chunk, 0) > 0) {
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Wall time of one run in milliseconds; exits the bench when the run does not answer "{}".
double time_run(const ProcessSpec& spec, const char* what) {
  auto start = Clock::now();
  auto result = quelt_lib::core::run_process(spec);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!result || result->stdout_bytes != "{}") {
    std::fprintf(stderr, "%s gave no answer: %s\n", what,
                 result ? result->stdout_bytes.c_str() : result.error().c_str());
    std::exit(1);
  }
  return ms;
}

struct Summary {
  double median, p99;
};

Summary summarize(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t p99 = (v.size() * 99 + 99) / 100 - 1;
  return {v[v.size() / 2], v[std::min(p99, v.size() - 1)]};
}

// The shared objects that the dynamic loader opens for one relay run, filtered to the GUI ones.
std::vector<std::string> gui_libraries_loaded(uint16_t port) {
  ProcessSpec spec;
  spec.argv = {QUELT_BIN, "--hook-relay", "--port", std::to_string(port)};
  spec.stdin_data = kPayload;
  spec.env_set["LD_DEBUG"] = "files";
  std::vector<std::string> found;
  auto result = quelt_lib::core::run_process(spec);
  if (!result) return {"(cannot run: " + result.error() + ")"};
  const std::string& log = result->stderr_bytes;
  for (size_t at = log.find("file="); at != std::string::npos; at = log.find("file=", at + 5)) {
    size_t end = log.find_first_of(" \t\n[", at + 5);
    std::string lib = log.substr(at + 5, end - at - 5);
    bool gui = lib.find("gtk") != std::string::npos || lib.find("webkit") != std::string::npos ||
               lib.find("gdk") != std::string::npos || lib.find("javascriptcore") != std::string::npos;
    if (gui && std::find(found.begin(), found.end(), lib) == found.end()) found.push_back(lib);
  }
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  auto curl = quelt_lib::core::find_in_path("curl");
  if (!curl) {
    std::fprintf(stderr, "curl is not installed: no baseline\n");
    return 1;
  }
  FixedAnswerServer server;
  const std::string port = std::to_string(server.port());

  ProcessSpec relay;
  relay.argv = {QUELT_BIN, "--hook-relay", "--port", port};
  relay.stdin_data = kPayload;
  ProcessSpec baseline;
  baseline.argv = {curl->string(), "-s", "--noproxy", "*", "--max-time", "0.8", "-X", "POST",
                   "-H", "Content-Type: application/json", "-H", "X-QUELT-Hook-Token;",
                   "--data-binary", "@-", "http://127.0.0.1:" + port + "/quelt-hook"};
  baseline.stdin_data = kPayload;

  // Warm the page cache for both programs before measuring.
  time_run(relay, "quelt --hook-relay");
  time_run(baseline, "curl");
  std::vector<double> relay_ms, curl_ms;
  for (int i = 0; i < runs; ++i) {
    relay_ms.push_back(time_run(relay, "quelt --hook-relay"));
    curl_ms.push_back(time_run(baseline, "curl"));
  }
  Summary q = summarize(relay_ms), c = summarize(curl_ms);
  std::printf("hook relay, %d runs each against a loopback server\n", runs);
  std::printf("  quelt --hook-relay  median %7.2f ms   p99 %7.2f ms\n", q.median, q.p99);
  std::printf("  curl (same POST)    median %7.2f ms   p99 %7.2f ms\n", c.median, c.p99);
  std::printf("  ratio quelt/curl    median %7.2f      p99 %7.2f\n", q.median / c.median, q.p99 / c.p99);
  std::vector<std::string> gui = gui_libraries_loaded(server.port());
  std::printf("  GTK/WebKit libraries loaded by the relay: %s\n", gui.empty() ? "none" : "");
  for (const std::string& lib : gui) std::printf("    %s\n", lib.c_str());
  return 0;
}
