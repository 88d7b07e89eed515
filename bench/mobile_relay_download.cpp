// A 256 MiB `fsDownload` through the relay stand-in into a phone of the bench's own (the desktop's
// relay session, its job, the outbound queue and its rounds) beside the same bytes sent through the
// same relay by a bare WebSocket peer as base64 text frames of the same size, in turns. The base64
// is the same work on both sides, so what is left is the job, the queue and the rounds. The
// resident memory of the process at its peak during each kind of run is printed: the download's
// budget keeps it flat whatever the file's size.
//   bench_mobile_relay_download [rounds]
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "core/ids.hpp"
#include "mobile/handlers.hpp"
#include "net/websocket.hpp"
#include "relay_phones.hpp"
#include "rounds.hpp"
#include "support/test_relay.hpp"

namespace {

namespace mobile = quelt_lib::mobile;
namespace ws = quelt_lib::net::ws;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kFileBytes = size_t{256} << 20;
constexpr size_t kChunk = 1048576;
constexpr size_t kChunks = kFileBytes / kChunk;

// Resident set size now, in MiB.
double resident_mib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Samples the resident size every few milliseconds; the peak since the last reset.
class PeakResident {
 public:
  PeakResident() : thread_([this] {
      while (!stop_) {
        const double now = resident_mib();
        double seen = peak_.load();
        while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(2ms);
      }
    }) {}
  ~PeakResident() {
    stop_ = true;
    thread_.join();
  }
  void reset() { peak_ = resident_mib(); }
  double peak() const { return peak_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<double> peak_{0};
  std::thread thread_;
};

// The baseline's host: on any message from its phone, the file as dlChunk frames and a dlEnd,
// each sent as soon as the connection has room for it.
class BarePeer {
 public:
  BarePeer(const std::string& url, const std::string& room, std::string path) : path_(std::move(path)) {
    auto opened = ws::connect(url + "/", ws::ConnectOptions{});
    if (!opened) std::exit(1);
    ws_ = std::move(*opened);
    (void)ws_->send_text(R"({"type":"register","role":"host","room":")" + room + R"(","token":""})");
    thread_ = std::thread([this] {
      while (!stop_) {
        ws::ReadResult got = ws_->read(50ms);
        if (got.status == ws::ReadStatus::TimedOut) continue;
        if (got.status != ws::ReadStatus::Message) return;
        if (got.message.data.find("\"go\"") != std::string::npos) stream();
      }
    });
  }
  ~BarePeer() {
    stop_ = true;
    thread_.join();
  }

 private:
  void stream() {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::exit(1);
    std::string buffer(kChunk, '\0');
    const std::string tail = R"(","path":")" + path_ + R"(","reqId":"bare","type":"dlChunk"})";
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n <= 0) break;
      std::string frame = R"({"data":")" + quelt_lib::core::base64_encode(std::string_view(buffer.data(), n)) + tail;
      if (!ws_->send_text(std::move(frame), 10s)) std::exit(1);
    }
    ::close(fd);
    (void)ws_->send_text(R"({"path":")" + path_ + R"(","reqId":"bare","type":"dlEnd"})", 10s);
  }

  std::string path_;
  std::unique_ptr<ws::Connection> ws_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Milliseconds from the request until the phone has read the end, every chunk counted on the way.
double download_ms(quelt_test::RelayPhone& phone, const std::string& request) {
  const auto start = Clock::now();
  if (!phone.send(request)) std::exit(1);
  size_t chunks = 0;
  for (;;) {
    const std::string frame = phone.next_text(30s);
    if (frame.empty()) {
      std::fprintf(stderr, "the download stalled after %zu chunks\n", chunks);
      std::exit(1);
    }
    if (frame.find("\"dlChunk\"") != std::string::npos) ++chunks;
    if (frame.find("\"dlEnd\"") != std::string::npos) break;
  }
  if (chunks != kChunks) {
    std::fprintf(stderr, "%zu chunks instead of %zu\n", chunks, kChunks);
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  char dir[] = "/tmp/quelt-bench-download-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 1;
  ::setenv("XDG_DATA_HOME", dir, 1);
  const std::string file = std::string(dir) + "/payload.bin";
  {
    std::ofstream out(file, std::ios::binary);
    std::string block(kChunk, '\0');
    uint64_t x = 0x9e3779b97f4a7c15ULL;
    for (size_t i = 0; i < kChunks; ++i) {
      for (char& c : block) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = static_cast<char>(x);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  {
    quelt_test::TestRelay relay({.recordLinks = false});
    mobile::install_phone_handlers();
    mobile::GatewayHandles handles{std::make_shared<mobile::MobileState>(), nullptr, nullptr, nullptr};
    auto phone = quelt_bench::desktop_phone(relay, handles);

    BarePeer bare(relay.url(), "bare-room", file);
    if (!relay.wait_registrations("host", 2)) return 1;
    auto barePhone = quelt_bench::joined(relay, "bare-room");

    const std::string ours = R"({"type":"fsDownload","path":")" + file + R"(","reqId":"ours"})";
    PeakResident resident;
    double oursPeak = 0, barePeak = 0;
    const double before = resident_mib();
    quelt_bench::Pairs pairs = quelt_bench::run_pairs(
        rounds,
        [&] {
          resident.reset();
          const double ms = download_ms(*phone, ours);
          oursPeak = std::max(oursPeak, resident.peak());
          return ms;
        },
        [&] {
          resident.reset();
          const double ms = download_ms(*barePhone, R"({"type":"go"})");
          barePeak = std::max(barePeak, resident.peak());
          return ms;
        });
    std::printf("mobile relay download of 256 MiB: session %.0f ms, bare peer %.0f ms (medians of %d rounds)\n",
                quelt_bench::median_of(pairs.ours), quelt_bench::median_of(pairs.baseline), rounds);
    std::printf("mobile relay download: resident %.0f MiB before, peak %.0f MiB during the session's, %.0f MiB "
                "during the bare peer's (the relay and both phones in this process)\n",
                before, oursPeak, barePeak);
    quelt_bench::print_ratio("mobile_relay_download", pairs, 1.3, quelt_bench::Better::Lower);
    handles.mobile->relayGen->fetch_add(1);
    std::this_thread::sleep_for(100ms);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
