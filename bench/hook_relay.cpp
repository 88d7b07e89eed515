// How long one hook event costs the agent CLI: `quelt --hook-relay` end to end (start, POST to a
// loopback server, print, exit) against the same POST made by curl in the same run; and the
// relay's start alone (a run against a closed port) against a hello-world C++ program's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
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

#include "core/loopback.hpp"
#include "core/process.hpp"
#include "rounds.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using quelt_lib::core::ProcessSpec;

constexpr const char* kPayload =
    R"({"hookEventName":"PostToolUse","sessionId":"bench","toolName":"read_file","toolInput":{"path":"src/main.cpp"}})";

// A socket bound to a free port of 127.0.0.1; the bench ends when there is none.
int bind_loopback(uint16_t& port) {
  quelt_lib::core::Result<quelt_lib::core::UniqueFd> bound = quelt_lib::core::bind_free_loopback_port(port);
  if (!bound) {
    std::fprintf(stderr, "bench socket: %s\n", bound.error().c_str());
    std::exit(1);
  }
  return bound->release();
}

// Answers every request with 200 "{}" as fast as it can, one connection at a time.
class FixedAnswerServer {
 public:
  FixedAnswerServer() {
    fd_ = bind_loopback(port_);
    if (::listen(fd_, 16) < 0) {
      std::perror("bench server");
      std::exit(1);
    }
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

struct Cost {
  double wall_ms, cpu_ms;
};

double child_cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// Wall time and CPU time of one run; exits the bench when the run does not print `want`.
Cost time_run(const ProcessSpec& spec, const char* what, const std::string& want) {
  const double cpu = child_cpu_ms();
  const auto start = Clock::now();
  auto result = quelt_lib::core::run_process(spec);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!result || result->stdout_bytes != want) {
    std::fprintf(stderr, "%s gave no answer: %s\n", what,
                 result ? result->stdout_bytes.c_str() : result.error().c_str());
    std::exit(1);
  }
  return {ms, child_cpu_ms() - cpu};
}

struct Summary {
  double median, p99, cpu_median;
};

Summary summarize(const std::vector<Cost>& costs) {
  std::vector<double> wall, cpu;
  for (const Cost& c : costs) {
    wall.push_back(c.wall_ms);
    cpu.push_back(c.cpu_ms);
  }
  std::sort(wall.begin(), wall.end());
  const size_t p99 = (wall.size() * 99 + 99) / 100 - 1;
  return {wall[wall.size() / 2], wall[std::min(p99, wall.size() - 1)], quelt_bench::median_of(cpu)};
}

struct Contender {
  const char* name;
  ProcessSpec spec;
  std::string want;
};

// Runs the two in turns (baseline first), after one warming run each (page cache), and prints
// them with the ratio of each pair's wall times beside its goal.
void compare(const char* name, const char* title, int runs, const Contender& ours, const Contender& baseline,
             double goal) {
  std::vector<Cost> a, b;
  const quelt_bench::Pairs pairs = quelt_bench::run_pairs(
      runs,
      [&] {
        a.push_back(time_run(ours.spec, ours.name, ours.want));
        return a.back().wall_ms;
      },
      [&] {
        b.push_back(time_run(baseline.spec, baseline.name, baseline.want));
        return b.back().wall_ms;
      });
  a.erase(a.begin());  // the warming runs
  b.erase(b.begin());
  const Summary q = summarize(a), c = summarize(b);
  std::printf("%s, %d runs each\n", title, runs);
  std::printf("  %-22s median %7.2f ms   p99 %7.2f ms   cpu %6.2f ms\n", ours.name, q.median, q.p99, q.cpu_median);
  std::printf("  %-22s median %7.2f ms   p99 %7.2f ms   cpu %6.2f ms\n", baseline.name, c.median, c.p99,
              c.cpu_median);
  std::printf("  medians' ratio         wall %7.2f      p99 %7.2f      cpu %6.2f\n", q.median / c.median,
              q.p99 / c.p99, q.cpu_median / c.cpu_median);
  quelt_bench::print_ratio(name, pairs, goal, quelt_bench::Better::Lower);
}

// The shared objects that the dynamic loader initialises for one relay run.
std::vector<std::string> libraries_loaded(uint16_t port) {
  ProcessSpec spec;
  spec.argv = {QUELT_BIN, "--hook-relay", "--port", std::to_string(port)};
  spec.stdin_data = kPayload;
  spec.env_set["LD_DEBUG"] = "libs";
  auto result = quelt_lib::core::run_process(spec);
  if (!result) return {"(cannot run: " + result.error() + ")"};
  std::vector<std::string> found;
  const std::string& log = result->stderr_bytes;
  const std::string marker = "calling init: ";
  for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
    const size_t from = at + marker.size();
    std::string lib = log.substr(from, log.find_first_of(" \t\n", from) - from);
    if (std::find(found.begin(), found.end(), lib) == found.end()) found.push_back(lib);
  }
  return found;
}

// A port that refuses: bound, never listened on, held for the bench's run.
class ClosedPort {
 public:
  ClosedPort() { fd_ = bind_loopback(port_); }
  ~ClosedPort() { ::close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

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

  Contender relay{"quelt --hook-relay", {}, "{}"};
  relay.spec.argv = {QUELT_BIN, "--hook-relay", "--port", port};
  relay.spec.stdin_data = kPayload;
  Contender baseline{"curl (same POST)", {}, "{}"};
  baseline.spec.argv = {curl->string(), "-s", "--noproxy", "*", "--max-time", "0.8", "-X", "POST",
                        "-H", "Content-Type: application/json", "-H", "X-QUELT-Hook-Token;",
                        "--data-binary", "@-", "http://127.0.0.1:" + port + "/quelt-hook"};
  baseline.spec.stdin_data = kPayload;
  compare("hook_relay_vs_curl", "hook relay against a loopback server", runs, relay, baseline, 0.35);

  // The start alone: refused at once, the relay prints the payload's fallback ("{}").
  ClosedPort closed;
  Contender start{"quelt, closed port", {}, "{}"};
  start.spec.argv = {QUELT_BIN, "--hook-relay", "--port", std::to_string(closed.port())};
  start.spec.stdin_data = kPayload;
  Contender hello{"hello-world (C++)", {}, "hello, world\n"};
  hello.spec.argv = {QUELT_HELLO_BIN};
  compare("relay_start_vs_hello", "relay start against a C++ program's start", runs, start, hello, 2.0);

  std::printf("libraries loaded by a relay run:\n");
  for (const std::string& lib : libraries_loaded(server.port())) std::printf("  %s\n", lib.c_str());
  return 0;
}
