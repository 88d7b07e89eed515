// Terminal output throughput: a child writes 256 MiB into its pseudo-terminal and the bytes go
// through our reader, batcher and base64 into `pty-data` events; the same bytes read from a bare
// pseudo-terminal with no processing are the baseline, measured in the same run, in turns.
//   bench_pty_throughput [rounds]
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <algorithm>
#include <string>

#include "account_switch/account_switch_store.hpp"
#include "state/app_state.hpp"
#include "config/config.hpp"
#include "pty/pty_process.hpp"
#include "pty/pty_session.hpp"
#include "terminals/pty_start.hpp"
#include "ipc/ui_events.hpp"
#include "rounds.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace pty = quelt_lib::pty;
namespace terminals = quelt_lib::terminals;

constexpr uint64_t kBytes = 256ull << 20;

pty::PtyCommand writer_command() {
  pty::PtyCommand command;
  command.program = "/bin/sh";
  command.args = {"-c", "head -c " + std::to_string(kBytes) + " /dev/zero"};
  command.cwd = "/";
  return command;
}

// Bytes per second of the bare terminal: read until the child's side is gone. 16 KiB a call: a
// bare reader of 64 KiB a call ran at the same speed in turns (0.99-1.03 of it).
double baseline() {
  auto pair = pty::PtyPair::open(24, 80);
  if (!pair.ok()) {
    std::fprintf(stderr, "openpty: %s\n", pair.error().c_str());
    std::exit(1);
  }
  auto reader = pair->take_reader();
  const Clock::time_point start = Clock::now();
  auto child = pair->spawn(writer_command());
  if (!reader.ok() || !child.ok()) {
    std::fprintf(stderr, "spawn failed\n");
    std::exit(1);
  }
  pair->close_slave();
  std::string buffer(16384, '\0');
  uint64_t total = 0;
  while (size_t n = reader->read(buffer.data(), buffer.size())) total += n;
  child->wait();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (total != kBytes) std::fprintf(stderr, "baseline read %llu bytes\n", static_cast<unsigned long long>(total));
  return static_cast<double>(total) / seconds;
}

// Bytes per second through the terminal's own path, counted from the events' base64 payloads.
double through_events() {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t base64Chars = 0;
    uint64_t events = 0;
    bool exited = false;
  };
  auto shared = std::make_shared<Shared>();
  quelt_lib::ipc::UiSink sink;
  sink.emit = [shared](std::string name, std::string json) {
    std::lock_guard lock(shared->mu);
    if (name == "pty-data") {
      const size_t at = json.find("\"data\":\"") + 8;
      shared->base64Chars += json.find('"', at) - at;
      shared->events += 1;
    } else if (name == "pty-exit") {
      shared->exited = true;
      shared->cv.notify_all();
    }
  };
  quelt_lib::ipc::set_ui_sink(sink);

  auto app = std::make_shared<quelt_lib::AppState>(quelt_lib::default_config());
  auto store = quelt_lib::account_switch::make_account_switch_store("/nonexistent-bench", std::nullopt);
  terminals::TabStart start;
  start.tabId = "bench";
  start.cwd = "/";
  start.command = writer_command();
  start.ptyGen = pty::next_pty_gen();
  start.engineLabel = "bench";
  const Clock::time_point begin = Clock::now();
  auto gen = terminals::spawn_tab_process(app, store, std::move(start));
  if (!gen.ok()) {
    std::fprintf(stderr, "spawn_tab_process: %s\n", gen.error().c_str());
    std::exit(1);
  }
  std::unique_lock lock(shared->mu);
  shared->cv.wait(lock, [&] { return shared->exited; });
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  const uint64_t bytes = shared->base64Chars / 4 * 3;  // every batch but the last is a multiple of 3
  std::printf("  events: %llu (%.1f KiB on average)\n", static_cast<unsigned long long>(shared->events),
              shared->events ? static_cast<double>(bytes) / shared->events / 1024 : 0.0);
  quelt_lib::ipc::set_ui_sink({});
  return static_cast<double>(bytes) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::printf("pty throughput, %llu MiB from /dev/zero through a pseudo-terminal, %d rounds\n",
              static_cast<unsigned long long>(kBytes >> 20), rounds);
  const quelt_bench::Pairs pairs = quelt_bench::run_pairs(rounds, through_events, baseline);
  std::printf("  bare pseudo-terminal:             median %8.1f MiB/s\n", quelt_bench::median_of(pairs.baseline) / (1 << 20));
  std::printf("  reader + batcher + base64 + sink: median %8.1f MiB/s\n", quelt_bench::median_of(pairs.ours) / (1 << 20));
  quelt_bench::print_ratio("pty_vs_bare_pty", pairs, 0.9, quelt_bench::Better::Higher);
  return 0;
}
