// PreToolUse round trips of agy's write tool through `quelt --hook-relay` and the real hook
// server with the engineering write gate installed: posts of a tab whose approved batch has a
// 256-entry scope (every post resolved and matched against the last entry, allowed, published),
// against the same posts of a tab without an engineering record, in turns in one run. The ratio
// of round trips per second is the figure.
//   bench_engineering_gate [posts per agent and round] [rounds]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "account_switch/account_switch_store.hpp"
#include "agent_state/agent_state_store.hpp"
#include "config/config.hpp"
#include "core/ids.hpp"
#include "core/process.hpp"
#include "engineering/commands.hpp"
#include "engineering/engineering.hpp"
#include "hooks/hook_server.hpp"
#include "notify/notify_cooldowns.hpp"
#include "rounds.hpp"
#include "state/app_state.hpp"
#include "state/state_registry.hpp"

namespace {

namespace fs = std::filesystem;
namespace eng = quelt_lib::engineering;
using Clock = std::chrono::steady_clock;
using quelt_lib::core::ProcessSpec;

// Each agent is one thread with one post under way at a time, so at most four relays run at once.
constexpr int kAgents = 4;
// Shared by payload() and main(): the posts name folder d255 because the scope runs from d0 to
// d255, so changing the count here keeps the target on the last entry.
constexpr int kScopeEntries = 256;
// Compared byte for byte with the relay's stdout, so even different spacing would end the bench.
constexpr const char* kAllow = R"({"decision":"allow"})";

// Agent and n make the call id differ for every post of a run, such as call-2-7. The root goes
// into the JSON unescaped, so it must hold no quote or backslash.
std::string payload(const fs::path& root, int agent, int n) {
  // The conversation id has to equal the one main() stores in the gated tab's record.
  return R"({"hookEventName":"PreToolUse","conversationId":"bench","cwd":")" + root.string() +
         R"(","toolCall":{"name":"write_file","id":"call-)" + std::to_string(agent) + "-" + std::to_string(n) +
         R"(","args":{"TargetFile":"src/d)" + std::to_string(kScopeEntries - 1) + R"(/deep/file.ts"}}})";
}

// Round trips per second of `agents` posting side by side, each `perAgent` posts in a row.
double run_agents(int perAgent, const std::function<ProcessSpec(int agent, int n)>& spec_for) {
  // The clock starts before the threads do, so their creation counts in both contenders' times.
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int a = 0; a < kAgents; ++a) {
    // The agent number is captured by value because the loop changes it; the references stay valid
    // because every thread is joined before the function returns.
    threads.emplace_back([&, a] {
      for (int n = 0; n < perAgent; ++n) {
        auto result = quelt_lib::core::run_process(spec_for(a, n));
        // Both tabs must give the same answer, so this check cannot tell whether the gate was
        // consulted; main() reads the batch's notice for that.
        if (!result || result->stdout_bytes != kAllow) {
          std::fprintf(stderr, "no answer from the server: %s\n",
                       result ? result->stdout_bytes.c_str() : result.error().c_str());
          std::exit(1);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // With 25 posts each, 4 agents make 100 round trips; in 2 seconds that is 50 per second.
  return kAgents * perAgent / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi turns a word into 0, which max raises to 1, so a run has at least one post.
  const int perAgent = argc > 1 ? std::max(1, std::atoi(argv[1])) : 25;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  char scratch[] = "/tmp/quelt-bench-gate-XXXXXX";
  // mkdtemp writes the final name over the X's, hence a writable array and not a string literal.
  if (::mkdtemp(scratch) == nullptr) return 1;
  ::setenv("HOME", scratch, 1);
  ::setenv("XDG_DATA_HOME", (std::string(scratch) + "/data").c_str(), 1);
  // Resolves symbolic links first, so that the scope entries and the payload's cwd carry the real
  // path.
  const fs::path root = fs::canonical(scratch) / "proj";
  // Only src is made: neither the 256 scope folders nor the target file exist on disk.
  fs::create_directories(root / "src");

  auto registry = std::make_shared<quelt_lib::StateRegistry>();
  auto app = std::make_shared<quelt_lib::AppState>(quelt_lib::default_config());
  auto engineering = std::make_shared<eng::Engineering>();
  registry->manage(app);
  registry->manage(engineering);
  registry->manage(std::make_shared<quelt_lib::agent_state::AgentStateStore>());
  registry->manage(std::make_shared<quelt_lib::hooks::NotifyCooldowns>());
  registry->manage(quelt_lib::account_switch::make_account_switch_store(scratch, fs::path(scratch)));
  (void)quelt_lib::replace_app_registry(registry);
  eng::install_engineering_commands();

  // The gated tab: hook seen, conversation confirmed, an approved batch of 256 folder entries.
  const std::string token = quelt_lib::core::uuid_v4();
  // The token registered here must be the one the gated relay gets in its environment below.
  eng::register_engineering_tab(*engineering, "gated", root.string(), token);
  {
    // The lock lasts to the end of this block, before the server starts and its requests can need
    // the record.
    std::lock_guard lock(engineering->tabs.mu);
    eng::TabEngineering& record = engineering->tabs.value.at("gated");
    record.hookSeen = true;
    record.conversation = "bench";
    record.batch = eng::new_pending_batch(eng::EngineeringMode::Eng);
    eng::BatchApproval approval;
    approval.plan = "bench";
    for (int i = 0; i < kScopeEntries; ++i) {
      // The target src/d255/deep/file.ts lies two levels below the last of these folders, so the
      // entry has to cover a whole tree.
      approval.scope.push_back({(root / "src" / ("d" + std::to_string(i))).string(), true});
    }
    approval.commands = {{"true"}};
    record.batch->approval = std::move(approval);
  }

  quelt_lib::hooks::HookServerOptions options;
  // A plain pointer: main's shared_ptr keeps the registry alive until after the server is stopped.
  options.registry = registry.get();
  auto server = quelt_lib::hooks::HookServer::start(options);
  if (!server) {
    std::fprintf(stderr, "hook server: %s\n", server.error().c_str());
    return 1;
  }
  const std::string port = std::to_string((*server)->port());
  auto spec = [&](const std::string& tab, const std::string& hookToken) {
    // Tab and token are copied because the arguments may be temporaries, as "plain" and "" are;
    // port and root outlive the lambda and go by reference.
    return [&, tab, hookToken](int agent, int n) {
      ProcessSpec s;
      s.argv = {QUELT_BIN, "--hook-relay", "--port", port};
      s.env_set = {{"QUELT_TAB_ID", tab}, {"QUELT_PTY_GEN", "1"}};
      // For the plain tab the variable is left out, not set to an empty string.
      if (!hookToken.empty()) s.env_set["QUELT_ENGINEERING_HOOK_TOKEN"] = hookToken;
      s.stdin_data = payload(root, agent, n);
      return s;
    };
  };
  const auto gated = spec("gated", token);
  const auto plain = spec("plain", "");

  const quelt_bench::Pairs pairs =
      quelt_bench::run_pairs(rounds, [&] { return run_agents(perAgent, gated); }, [&] { return run_agents(perAgent, plain); });
  std::printf("PreToolUse round trips through quelt --hook-relay, %d agents, %d posts each per round, %d rounds\n",
              kAgents, perAgent, rounds);
  std::printf("  gated tab (256-entry scope)  median %8.1f round trips/s\n", quelt_bench::median_of(pairs.ours));
  std::printf("  tab without a record         median %8.1f round trips/s\n", quelt_bench::median_of(pairs.baseline));
  {
    std::lock_guard lock(engineering->tabs.mu);
    const auto& record = engineering->tabs.value.at("gated");
    // The notice is matched word for word, so a change of its text in the gate has to be made here
    // too.
    if (record.batch->writeDenied || record.batch->notice != "受支持的写入已通过工程范围检查") {
      std::fprintf(stderr, "the gated posts were not allowed by the gate\n");
      return 1;
    }
  }
  // Reached only after the check above, so a run the gate did not allow prints no ratio. The goal
  // of 0.9 means 90 gated round trips for 100 plain ones.
  quelt_bench::print_ratio("engineering_gate_roundtrips_vs_no_record", pairs, 0.9, quelt_bench::Better::Higher);
  (*server)->stop();
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  return 0;
}
