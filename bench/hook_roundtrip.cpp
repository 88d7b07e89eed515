// Hook round trips through the real hook server: 8 agents post at once, each through
// `quelt --hook-relay` (start, POST to the in-process server, print, exit), against curl making
// the same posts in the same run, in turns over several rounds. Prints round trips per second and
// p50/p99 latency of each, and how many answers came from the server and how many were the
// relay's fallback (printed when the server did not answer in time): the bench's write gate makes
// the server's answer tell itself apart.
//   bench_hook_roundtrip [posts per agent and round] [rounds]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "account_switch/account_switch_store.hpp"
#include "agent_state/agent_state_store.hpp"
#include "state/app_state.hpp"
#include "config/config.hpp"
#include "state/state_registry.hpp"
#include "core/process.hpp"
#include "hooks/hook_server.hpp"
#include "hooks/neighbours.hpp"
#include "notify/notify_cooldowns.hpp"
#include "pty/pty_session.hpp"
#include "relay/hook_answers.hpp"
#include "rounds.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using quelt_lib::core::ProcessSpec;

constexpr int kAgents = 8;
// What the bench's gate has the server answer; the relay's fallback for PreToolUse differs.
constexpr const char* kServerAnswer = R"({"decision":"allow","by":"bench-server"})";

struct Answers {
  std::atomic<int> server{0}, fallback{0};
};

std::string payload_for(int agent) {
  return R"({"hookEventName":"PreToolUse","conversationId":"bench-)" + std::to_string(agent) +
         R"(","cwd":"/bench","toolCall":{"name":"read_file","id":"c1","args":{"path":"src/main.cpp"}}})";
}

struct Agent {
  std::string tab;
  uint64_t gen = 0;
};

struct Run {
  double wallSeconds = 0;
  std::vector<double> ms;  // every round trip
};

// Each agent runs its round trips one after another; the agents run side by side.
Run run_agents(const std::vector<Agent>& agents, int perAgent,
               const std::function<ProcessSpec(const Agent&, int index)>& spec_for, const char* what,
               Answers& answers) {
  Run run;
  std::mutex mu;
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (size_t i = 0; i < agents.size(); ++i) {
    threads.emplace_back([&, i] {
      const ProcessSpec spec = spec_for(agents[i], static_cast<int>(i));
      std::vector<double> mine;
      for (int n = 0; n < perAgent; ++n) {
        const auto t0 = Clock::now();
        auto result = quelt_lib::core::run_process(spec);
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        // curl has no fallback: its empty output is the missing answer.
        if (result && result->stdout_bytes == kServerAnswer) {
          answers.server += 1;
        } else if (result && (result->stdout_bytes == quelt_lib::relay::default_hook_answer("PreToolUse") ||
                              result->stdout_bytes.empty())) {
          answers.fallback += 1;
        } else {
          std::fprintf(stderr, "%s gave no answer: %s\n", what,
                       result ? result->stdout_bytes.c_str() : result.error().c_str());
          std::exit(1);
        }
      }
      std::lock_guard lock(mu);
      run.ms.insert(run.ms.end(), mine.begin(), mine.end());
    });
  }
  for (std::thread& t : threads) t.join();
  run.wallSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  return run;
}

struct Summary {
  double perSecond, p50, p99;
};

Summary summarize(Run run) {
  std::sort(run.ms.begin(), run.ms.end());
  const size_t n = run.ms.size();
  const size_t p99 = std::min(n - 1, (n * 99 + 99) / 100 - 1);
  return {static_cast<double>(n) / run.wallSeconds, run.ms[n / 2], run.ms[p99]};
}

}  // namespace

int main(int argc, char** argv) {
  const int perAgent = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  auto curl = quelt_lib::core::find_in_path("curl");
  if (!curl) {
    std::fprintf(stderr, "curl is not installed: no baseline\n");
    return 1;
  }
  // A scratch home, so that nothing the server might read or write is the user's.
  char scratch[] = "/tmp/quelt-bench-hooks-XXXXXX";
  if (::mkdtemp(scratch) == nullptr) return 1;
  ::setenv("HOME", scratch, 1);
  ::setenv("XDG_DATA_HOME", (std::string(scratch) + "/data").c_str(), 1);

  quelt_lib::StateRegistry registry;
  auto app = std::make_shared<quelt_lib::AppState>(quelt_lib::default_config());
  registry.manage(app);
  registry.manage(std::make_shared<quelt_lib::agent_state::AgentStateStore>());
  registry.manage(std::make_shared<quelt_lib::hooks::NotifyCooldowns>());
  registry.manage(quelt_lib::account_switch::make_account_switch_store(scratch, std::filesystem::path(scratch)));
  std::vector<Agent> agents;
  for (int i = 0; i < kAgents; ++i) {
    auto session = std::make_shared<quelt_lib::pty::PtySession>();
    session->ptyGen = quelt_lib::pty::next_pty_gen();
    session->localAgy = true;
    agents.push_back({"bench-tab-" + std::to_string(i), session->ptyGen});
    std::lock_guard lock(app->sessions->mu);
    app->sessions->value[agents.back().tab] = session;
  }
  quelt_lib::hooks::HookNeighbours neighbours;
  neighbours.engineeringGate = [](const std::string&, const std::string&, const std::string&,
                                  const quelt_lib::core::json::Value&) {
    return quelt_lib::hooks::GateReply{quelt_lib::core::json::ordered_json::parse(kServerAnswer), false};
  };
  quelt_lib::hooks::set_hook_neighbours(std::move(neighbours));
  quelt_lib::hooks::HookServerOptions options;
  options.registry = &registry;
  auto server = quelt_lib::hooks::HookServer::start(options);
  if (!server) {
    std::fprintf(stderr, "hook server: %s\n", server.error().c_str());
    return 1;
  }
  const std::string port = std::to_string((*server)->port());

  auto relay = [&](const Agent& a, int i) {
    ProcessSpec spec;
    spec.argv = {QUELT_BIN, "--hook-relay", "--port", port};
    spec.env_set = {{"QUELT_TAB_ID", a.tab}, {"QUELT_PTY_GEN", std::to_string(a.gen)}};
    spec.stdin_data = payload_for(i);
    return spec;
  };
  auto baseline = [&](const Agent& a, int i) {
    ProcessSpec spec;
    spec.argv = {curl->string(), "-s", "--noproxy", "*", "--max-time", "0.8", "-X", "POST",
                 "-H", "Content-Type: application/json", "-H", "X-QUELT-Hook-Token;", "--data-binary", "@-",
                 "http://127.0.0.1:" + port + "/quelt-hook?tab=" + a.tab + "&gen=" + std::to_string(a.gen)};
    spec.stdin_data = payload_for(i);
    return spec;
  };

  Answers relay_answers, curl_answers, warming;
  std::vector<double> relay_ms, curl_ms;
  double relay_wall = 0, curl_wall = 0;
  bool warm = true;
  auto timed = [&](auto& spec_for, const char* what, Answers& answers, std::vector<double>& all, double& wall) {
    Run run = run_agents(agents, warm ? 1 : perAgent, spec_for, what, warm ? warming : answers);
    if (!warm) {
      all.insert(all.end(), run.ms.begin(), run.ms.end());
      wall += run.wallSeconds;
    }
    return summarize(run).p50;
  };
  // Warms the page cache for both programs, then rounds of curl's posts and ours in turns.
  quelt_bench::run_pairs(1, [&] { return timed(relay, "quelt --hook-relay", relay_answers, relay_ms, relay_wall); },
                         [&] { return timed(baseline, "curl", curl_answers, curl_ms, curl_wall); }, false);
  warm = false;
  const quelt_bench::Pairs pairs = quelt_bench::run_pairs(
      rounds, [&] { return timed(relay, "quelt --hook-relay", relay_answers, relay_ms, relay_wall); },
      [&] { return timed(baseline, "curl", curl_answers, curl_ms, curl_wall); }, false);
  const Summary q = summarize({relay_wall, relay_ms});
  const Summary c = summarize({curl_wall, curl_ms});

  std::printf("hook round trips, %d agents posting at once, %d posts each per round, %d rounds, in-process hook server\n",
              kAgents, perAgent, rounds);
  std::printf("  quelt --hook-relay  %8.1f round trips/s   p50 %7.2f ms   p99 %7.2f ms\n", q.perSecond, q.p50, q.p99);
  std::printf("  curl (same posts)   %8.1f round trips/s   p50 %7.2f ms   p99 %7.2f ms\n", c.perSecond, c.p50, c.p99);
  std::printf("  ratio quelt/curl    %8.2f (throughput)    p50 %7.2f      p99 %7.2f\n", q.perSecond / c.perSecond,
              q.p50 / c.p50, q.p99 / c.p99);
  std::printf("  answers: relay %d from the server, %d fallback; curl %d from the server, %d none\n",
              relay_answers.server.load(), relay_answers.fallback.load(), curl_answers.server.load(),
              curl_answers.fallback.load());
  std::printf("ANSWERS hook_roundtrip relay_server=%d relay_fallback=%d curl_server=%d curl_none=%d\n",
              relay_answers.server.load(), relay_answers.fallback.load(), curl_answers.server.load(),
              curl_answers.fallback.load());
  quelt_bench::print_figure("hook_roundtrip_p50_vs_curl", pairs, quelt_bench::Better::Lower);
  (*server)->stop();
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
  return 0;
}
