// The terminal soak: 8 terminals each print numbered lines at 10 MB/s through the real terminal
// path (pseudo-terminal, reader, batcher, base64, event sink) while 8 agents post hook events and
// status lines to the hook server and get_config is called every 20 ms. Every terminal's bytes are
// checked line by line: none lost, none reordered. Prints the bytes checked, the worst get_config
// latency and the resident memory at the start and the end.
//   bench_soak [seconds]   (60 by default)
//   bench_soak --test      10 s; fails only on a lost or reordered byte (no timing judged)
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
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
#include "core/http_client.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "hooks/hook_server.hpp"
#include "ipc/invoke.hpp"
#include "pty/pty_process.hpp"
#include "pty/pty_session.hpp"
#include "terminals/pty_start.hpp"
#include "ipc/ui_events.hpp"
#include "state/app_state.hpp"
#include "state/state_registry.hpp"
#include "soak_lines.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using quelt_bench::Checker;
using quelt_bench::resident_bytes;
using quelt_bench::string_field;
namespace pty = quelt_lib::pty;
namespace terminals = quelt_lib::terminals;

constexpr int kTerminals = 8;
// Must not exceed kTerminals: agent i posts for terminal soak-i, and gens[tab] would insert a
// generation of 0 for a tab that was not started.
constexpr int kAgents = 8;
// Per terminal. Eight of them make 80 MB/s in total, or 800 MB over the 10 s test.
constexpr uint64_t kBytesPerSecond = 10'000'000;

}  // namespace

int main(int argc, char** argv) {
  // The program starts itself again as the process inside each terminal. The arguments are
  // --writer, the seconds and the rate, which with the program name make argc 4. The check comes
  // before any setup, so a writer never builds the app.
  if (argc == 4 && std::strcmp(argv[1], "--writer") == 0) {
    return quelt_bench::run_writer(std::atof(argv[2]), std::strtoull(argv[3], nullptr, 10));
  }
  const bool test = argc > 1 && std::strcmp(argv[1], "--test") == 0;
  // --test fixes 10 s. A number below 1 is raised to 1, as is text that atof reads as 0; with no
  // argument the run lasts 60 s.
  const double seconds = test ? 10 : argc > 1 ? std::max(1.0, std::atof(argv[1])) : 60;

  // A scratch home, so that nothing the start or the server reads or writes is the user's.
  const std::string home = quelt_bench::scratch_home("/tmp/quelt-soak-XXXXXX");
  if (home.empty()) return 1;

  std::map<std::string, std::shared_ptr<Checker>> checkers;
  for (int i = 0; i < kTerminals; ++i) checkers["soak-" + std::to_string(i)] = std::make_shared<Checker>();
  std::mutex exitMu;
  std::condition_variable exitCv;
  std::atomic<int> undecodable{0};
  quelt_lib::ipc::UiSink sink;
  // `checkers` is complete before the first event and never changes, so it is read unlocked.
  sink.emit = [&](std::string name, std::string json) {
    if (name != "pty-data" && name != "pty-exit") return;
    auto it = checkers.find(string_field(json, "tabId"));
    if (it == checkers.end()) return;
    if (name == "pty-exit") {
      {
        // The inner block releases the checker's lock before exitMu is taken, so this code never
        // holds the two together and sets no lock order between them.
        std::lock_guard lock(it->second->mu);
        it->second->exited = true;
      }
      std::lock_guard lock(exitMu);
      exitCv.notify_all();
      return;
    }
    // An undecodable payload is counted and kept from the checker; the count becomes a fault at
    // the end.
    auto bytes = quelt_lib::core::base64_decode(string_field(json, "data"));
    if (!bytes) {
      undecodable += 1;
      return;
    }
    it->second->take(*bytes);
  };
  // In place before the first terminal starts, so that no early pty-data goes missing and looks
  // like a lost line.
  quelt_lib::ipc::set_ui_sink(sink);

  quelt_lib::prepare_data_folder();
  quelt_lib::Config config = quelt_lib::load_app_config();
  config.settings.hookPort = 0;
  // Must come before the hook server starts and before the try_get calls: both work from the
  // registry filled here.
  if (auto s = quelt_lib::register_states(quelt_lib::app_registry(), std::move(config), 0); !s) {
    std::fprintf(stderr, "start: %s\n", s.error().c_str());
    return 1;
  }
  quelt_lib::install_command_bodies();
  quelt_lib::hooks::HookServerOptions options;
  options.registry = &quelt_lib::app_registry();
  auto server = quelt_lib::hooks::HookServer::start(options);
  if (!server) {
    std::fprintf(stderr, "hook server: %s\n", server.error().c_str());
    return 1;
  }
  const uint16_t port = (*server)->port();
  auto app = quelt_lib::app_registry().try_get<quelt_lib::AppState>();
  auto store = quelt_lib::app_registry().try_get<quelt_lib::account_switch::AccountSwitchStore>();

  const std::string self = quelt_bench::self_path();
  std::map<std::string, uint64_t> gens;
  for (const auto& [tab, checker] : checkers) {
    terminals::TabStart start;
    start.tabId = tab;
    start.cwd = home;
    start.command.program = self;
    start.command.args = {"--writer", std::to_string(seconds), std::to_string(kBytesPerSecond)};
    start.command.cwd = home;
    start.ptyGen = pty::next_pty_gen();
    start.engineLabel = "soak";
    // start is moved from here, so the map key supplies the tab id afterwards. The generation
    // returned is kept, because the agents quote it as gen= in their posts.
    auto gen = terminals::spawn_tab_process(app, store, std::move(start));
    if (!gen) {
      std::fprintf(stderr, "spawn_tab_process: %s\n", gen.error().c_str());
      return 1;
    }
    gens[tab] = *gen;
  }

  std::atomic<bool> stop{false};
  std::atomic<int> posts{0}, postFailures{0};
  std::vector<std::thread> agents;
  for (int i = 0; i < kAgents; ++i) {
    const std::string tab = "soak-" + std::to_string(i);
    // Built on this thread and copied into the agent, so the agents never touch the gens map. What
    // the lambda takes by reference outlives it, since the threads are joined before main ends.
    const std::string query = "?tab=" + tab + "&gen=" + std::to_string(gens[tab]);
    agents.emplace_back([&, i, query] {
      const std::string conversation = "soak-conversation-" + std::to_string(i);
      for (int n = 0; !stop; ++n) {
        quelt_lib::core::http::Request hook;
        hook.method = "POST";
        hook.target = "/quelt-hook" + query;
        hook.headers = {{"Content-Type", "application/json"}};
        hook.body = n % 2 == 0 ? R"({"hookEventName":"PreInvocation","conversationId":")" + conversation + R"(","cwd":"/soak"})"
                               : R"({"hookEventName":"PostInvocation","conversationId":")" + conversation + R"(","cwd":"/soak"})";
        quelt_lib::core::http::Request line;
        line.method = "POST";
        line.target = "/quelt-statusline" + query;
        line.headers = {{"Content-Type", "application/json"}};
        line.body = R"({"session_id":")" + conversation + R"(","model":{"display_name":"soak"},"cwd":"/soak"})";
        // The two posts go one after the other, each with a 5 s timeout, then the agent pauses 50
        // ms. That caps the load at 40 posts a second per agent, 320 for all eight.
        for (const auto* request : {&hook, &line}) {
          auto answer = quelt_lib::core::http::loopback_request(port, *request, std::chrono::seconds(5));
          posts += 1;
          if (!answer || answer->status != 200) postFailures += 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }

  // The resident memory once every terminal is under way.
  std::this_thread::sleep_for(std::chrono::seconds(seconds >= 10 ? 2 : 1));
  const size_t memoryStart = resident_bytes();
  double worstMs = 0;
  uint64_t calls = 0, callFailures = 0;
  auto all_exited = [&] {
    return std::all_of(checkers.begin(), checkers.end(), [](const auto& c) {
      std::lock_guard lock(c.second->mu);
      return c.second->exited;
    });
  };
  // Ends the wait if a terminal never reports its exit: 90 s for the 10 s test, 240 s for the
  // default 60 s.
  const Clock::time_point limit = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                     std::chrono::duration<double>(seconds * 3 + 60));
  size_t memoryPeak = memoryStart;
  Clock::time_point nextSample = Clock::now();
  while (!all_exited() && Clock::now() < limit) {
    if (Clock::now() >= nextSample) {
      memoryPeak = std::max(memoryPeak, resident_bytes());
      // Stepping from the planned time, not from the present, keeps the samples from drifting
      // later with slow calls.
      nextSample += std::chrono::seconds(1);
    }
    const double ms = quelt_bench::get_config_ms();
    calls += 1;
    // A negative time stands for a failed call; as worstMs starts at 0, the maximum ignores it.
    if (ms < 0) callFailures += 1;
    worstMs = std::max(worstMs, ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const size_t memoryEnd = resident_bytes();
  stop = true;
  // An agent looks at stop at the top of its loop, so it first finishes its two posts and the
  // pause. Joining before the report makes the post counts final.
  for (std::thread& t : agents) t.join();

  uint64_t bytes = 0, lines = 0;
  // Decides the exit code. Failed posts, failed get_config calls and latency are printed but do
  // not count here.
  int faults = 0;
  for (const auto& [tab, c] : checkers) {
    const std::string fault = c->verdict();
    std::lock_guard lock(c->mu);
    bytes += c->bytes;
    lines += c->next;
    if (!fault.empty()) {
      std::fprintf(stderr, "%s: %s\n", tab.c_str(), fault.c_str());
      ++faults;
    }
  }
  if (undecodable > 0) {
    std::fprintf(stderr, "%d pty-data payloads did not decode\n", undecodable.load());
    ++faults;
  }

  std::printf("terminal soak, %d terminals at %.0f MB/s each for %.0f s, %d agents posting hooks and status lines\n",
              kTerminals, kBytesPerSecond / 1e6, seconds, kAgents);
  std::printf("  bytes checked:          %llu (%llu lines, %.1f MB/s per terminal), %s\n",
              static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(lines),
              static_cast<double>(bytes) / seconds / kTerminals / 1e6, faults == 0 ? "none lost or reordered" : "FAULTS");
  std::printf("  hook and status posts:  %d (%d not answered 200)\n", posts.load(), postFailures.load());
  std::printf("  get_config:             %llu calls, worst %.1f ms (goal 50 ms), %llu failed\n",
              static_cast<unsigned long long>(calls), worstMs, static_cast<unsigned long long>(callFailures));
  // memoryEnd joins the maximum because memory may have grown between the loop's last sample and
  // its end.
  std::printf("  resident memory:        %.1f MiB at the start, %.1f MiB at the end (%.1f MiB at most, sampled each second)\n",
              memoryStart / 1048576.0, memoryEnd / 1048576.0, std::max(memoryPeak, memoryEnd) / 1048576.0);
  quelt_lib::ipc::set_ui_sink({});
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  // _exit does not flush stdio buffers, so without this a report sent to a pipe or a file could be
  // lost.
  std::fflush(stdout);
  // The start's threads (indexer, pools) are not wound down: the process ends here.
  _exit(faults == 0 ? 0 : 1);
}
