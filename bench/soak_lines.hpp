// What the soaks share: the terminal program that prints numbered lines at a rate, the checker of
// those lines as they arrive, and the process's resident memory.
#pragma once

#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <future>
#include <memory>
#include <thread>

#include "core/json.hpp"
#include "ipc/invoke.hpp"

namespace quelt_bench {

// A scratch home made from `pattern` (mkdtemp's), with HOME and the XDG folders in it, so that
// nothing the run reads or writes is the user's; "" when it cannot be made.
inline std::string scratch_home(std::string pattern) {
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  const std::string home = pattern;
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (home + "/run").c_str(), 1);
  std::filesystem::create_directories(home + "/run");
  std::filesystem::permissions(home + "/run", std::filesystem::perms::owner_all);
  return home;
}

inline constexpr size_t kLineBytes = 100;  // with its "\n"; the terminal makes it "\r\n"

inline std::string numbered_line(uint64_t n) {
  char head[32];
  std::snprintf(head, sizeof head, "%012llu ", static_cast<unsigned long long>(n));
  std::string line(head);
  for (size_t i = line.size(); i + 1 < kLineBytes; ++i) line += static_cast<char>('a' + (n + i) % 26);
  return line;
}

// The terminal's program: numbered lines at the given rate for the given time, then "END <count>".
// With `gated`, echo is turned off, the lines start at the first byte typed (so that every viewer
// can attach before the first line) and the program ends at the second (so that its tail is still
// there to be compared after the end line).
inline int run_writer(double seconds, uint64_t rate, bool gated = false) {
  using Clock = std::chrono::steady_clock;
  if (gated) {
    termios t{};
    if (::tcgetattr(0, &t) == 0) {
      t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
      t.c_cc[VMIN] = 1;
      t.c_cc[VTIME] = 0;
      (void)::tcsetattr(0, TCSANOW, &t);
    }
    char go = 0;
    if (::read(0, &go, 1) != 1) return 1;
  }
  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  uint64_t next = 0;
  std::string out;
  for (Clock::time_point now = start; now < end; now = Clock::now()) {
    const double elapsed = std::chrono::duration<double>(now - start).count();
    const uint64_t due = static_cast<uint64_t>(elapsed * static_cast<double>(rate)) / kLineBytes;
    out.clear();
    for (; next < due && out.size() < (1 << 20); ++next) out += numbered_line(next) + "\n";
    for (size_t at = 0; at < out.size();) {
      const ssize_t n = ::write(1, out.data() + at, out.size() - at);
      if (n < 0) return 1;
      at += static_cast<size_t>(n);
    }
    if (out.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::string last = "END " + std::to_string(next) + "\n";
  if (::write(1, last.data(), last.size()) != static_cast<ssize_t>(last.size())) return 1;
  char quit = 0;
  if (gated) (void)::read(0, &quit, 1);
  return 0;
}

// One terminal's bytes as they arrive: each line must be the next number's, then the end line.
struct Checker {
  std::mutex mu;
  std::string partial;
  uint64_t next = 0;
  uint64_t bytes = 0;
  bool ended = false;
  bool exited = false;
  std::string fault;

  void take(std::string_view data) {
    std::lock_guard lock(mu);
    bytes += data.size();
    partial.append(data);
    size_t start = 0;
    for (size_t nl; fault.empty() && (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(partial.data() + start, nl - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (ended) {
        fault = "bytes after the end line";
      } else if (line.starts_with("END ")) {
        if (line.substr(4) != std::to_string(next)) fault = "end line " + std::string(line) + " after line " + std::to_string(next);
        ended = true;
      } else if (line != numbered_line(next)) {
        fault = "line " + std::to_string(next) + " is \"" + std::string(line.substr(0, 40)) + "\"";
      } else {
        ++next;
      }
    }
    partial.erase(0, start);
  }

  // The fault of a finished stream: a wrong line, no end line, or a cut line after it.
  std::string verdict() {
    std::lock_guard lock(mu);
    if (!fault.empty()) return fault;
    if (!ended) return "no end line (" + std::to_string(next) + " lines, exited " + (exited ? "yes" : "no") + ")";
    if (!partial.empty()) return "a cut line at the end";
    return {};
  }
};

inline size_t resident_bytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long size = 0, resident = 0;
  const int got = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  return got == 2 ? resident * static_cast<size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

inline std::string self_path() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The text of `"key":"..."` in compact JSON whose strings hold no escaped quotes.
inline std::string string_field(std::string_view json, const char* key) {
  const std::string tag = std::string("\"") + key + "\":\"";
  const size_t at = json.find(tag);
  if (at == std::string_view::npos) return {};
  const size_t from = at + tag.size();
  return std::string(json.substr(from, json.find('"', from) - from));
}

// One get_config through the dispatcher, as the page calls it: the time to its answer.
inline double get_config_ms() {
  auto answered = std::make_shared<std::promise<bool>>();
  std::future<bool> done = answered->get_future();
  quelt_lib::Invoke invoke;
  invoke.name = "get_config";
  invoke.args = *quelt_lib::core::json::parse("{}", {});
  invoke.resolve = [answered](quelt_lib::InvokeAnswer a) { answered->set_value(a.ok); };
  const auto t0 = std::chrono::steady_clock::now();
  if (!quelt_lib::dispatch_command(std::move(invoke))) return -1;
  if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready || !done.get()) return -1;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace quelt_bench
