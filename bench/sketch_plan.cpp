// prototype_plan of a 5,000-file folder already published once, beside the bare work it stands
// on in one run: sha256sum over the same files and the same rsync dry run started directly. The
// plan adds one ssh probe. The remote side is a folder here, reached through the stand-in ssh.
//   bench_sketch_plan [rounds]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "core/process.hpp"
#include "rounds.hpp"
#include "sketch/publish.hpp"

namespace {

namespace fs = std::filesystem;
namespace sketch = quelt_lib::sketch;
using Clock = std::chrono::steady_clock;

// Counts index.html too: the loop below starts at 1 and adds 4,999 pages.
constexpr int kFiles = 5000;
constexpr double kGoal = 1.2;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void run_or_die(const std::vector<std::string>& argv, std::map<std::string, std::string> env = {}) {
  quelt_lib::core::ProcessSpec spec;
  spec.argv = argv;
  spec.env_set = std::move(env);
  auto r = quelt_lib::core::run_process(spec);
  if (!r || !r->status.success()) die(argv[0] + " failed");
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
  char tmpl[] = "/tmp/quelt-bench-sketch-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) die("mkdtemp failed");
  const fs::path root = fs::canonical(tmpl);
  ::setenv("XDG_DATA_HOME", root.c_str(), 1);
  // Copied into a string before setenv changes PATH, since the pointer from getenv may not stay
  // valid afterwards. The fixtures' bin folder then goes in front, so its ssh is found before the
  // system's.
  const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (std::string(QUELT_FIXTURES) + "/bin:" + oldPath).c_str(), 1);

  const fs::path local = root / "site";
  const fs::path remote = root / "remote";
  fs::create_directories(remote);
  // All 5,000 paths go into a single command line. At about 54 characters each that is some 270
  // KB, so a larger kFiles has to stay within the system's limit on arguments.
  std::vector<std::string> hashArgs = {"sha256sum"};
  const std::string body(2000, 'x');
  fs::create_directories(local);
  std::ofstream(local / "index.html") << "<h1>hub</h1>";
  hashArgs.push_back((local / "index.html").string());
  for (int i = 1; i < kFiles; ++i) {
    // Pages spread over 50 folders, p0 to p49: page 4999 lands in p49, as 4999 % 50 is 49. The
    // number written into the page makes its content, and so its hash, differ from the others.
    const fs::path file = local / ("p" + std::to_string(i % 50)) / ("page-" + std::to_string(i) + ".html");
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << "<p>" << i << "</p>" << body;
    hashArgs.push_back(file.string());
  }

  quelt_lib::Config config = quelt_lib::default_config();
  quelt_lib::PrototypeServerTarget server;
  server.id = "srv_bench";
  server.name = "bench";
  server.sshHost = "bench@box";
  server.remoteRoot = remote.string();
  // The server must be in the settings before the config is moved into the state; its id is what
  // the request names.
  config.settings.prototypeServers.push_back(server);
  quelt_lib::AppState state(std::move(config));
  const sketch::PrototypePlanReq req{"srv_bench", "bench", local.string()};
  {
    // Untimed first publication. Deploying takes the token of a plan made for the same request,
    // hence the order. Afterwards the remote copy matches the local folder, so the timed plans
    // should find nothing to overwrite or remove.
    auto first = sketch::prototype_plan(state, req);
    if (!first) die(first.error());
    auto published = sketch::prototype_deploy(state, {first->token, req});
    if (!published) die(published.error());
  }
  const sketch::PublishTarget target = sketch::resolve_publish_target(state, "srv_bench", "bench").value();
  const std::vector<std::string> dryRun = sketch::rsync_args(target, local.string(), true);
  std::printf("%d files published under %s\n", kFiles, remote.c_str());

  auto ours = [&] {
    const auto start = Clock::now();
    auto plan = sketch::prototype_plan(state, req);
    // A nonzero count means the two folders no longer match, so the timing would not be of an
    // unchanged site.
    if (!plan || plan->overwrite != 0 || plan->remove != 0) die(plan ? "unexpected changes" : plan.error());
    return seconds_since(start);
  };
  auto bare = [&] {
    const auto start = Clock::now();
    run_or_die(hashArgs);
    // Starts after the hashing has ended, so this side's time is the sum of both processes.
    run_or_die(dryRun, {{"LC_ALL", "C"}});
    return seconds_since(start);
  };
  quelt_bench::Pairs pairs = quelt_bench::run_pairs(rounds, ours, bare);
  std::printf("  ours %.1f ms, bare %.1f ms (medians)\n", quelt_bench::median_of(pairs.ours) * 1000,
              quelt_bench::median_of(pairs.baseline) * 1000);
  quelt_bench::print_ratio("sketch_plan_5000_files_vs_sha256sum_and_rsync", pairs, kGoal, quelt_bench::Better::Lower);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
