// A whole delivery run, `auto_delivery_start` until its task is told ready, with the stand-in Codex
// implementer and reviewer answering at once, on a repository of 20,000 committed files, against
// the one `git worktree add` of the task's base that every run starts with, in one run: what the
// run costs beyond making its worktree (each version proof rereads the whole tree) is the figure.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "engineering/codex_review/review.hpp"
#include "engineering/common/version_proof.hpp"
#include "engineering/delivery/delivery.hpp"
#include "engineering/delivery/policy.hpp"
#include "engineering/delivery/records.hpp"
#include "engineering/delivery/store.hpp"
#include "engineering/delivery/task_commands.hpp"
#include "engineering/engineering.hpp"
#include "gitdiff/worktree.hpp"
#include "ipc/command_call.hpp"
#include "ipc/command_table.hpp"
#include "rounds.hpp"
#include "ipc/ui_events.hpp"
#include "state/app_state.hpp"
#include "state/state_registry.hpp"

namespace {

namespace fs = std::filesystem;
namespace d = quelt_lib::engineering::delivery;
namespace json = quelt_lib::core::json;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 20000;
constexpr size_t kFileBytes = 4096;  // about a source file; 80 MiB in all
constexpr int kRounds = 5;  // QUELT_BENCH_DELIVERY_ROUNDS=<n> sets another count
// The request's acceptance item and the implementer's report both take this text, so that the
// report names the item exactly as the request does.
constexpr const char* kItem = "b.txt 写着 good";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// Returns standard output as it came, trailing newline included, so callers that want a single
// value pass it through trimmed.
std::string run_or_die(const fs::path& dir, std::vector<std::string> argv) {
  quelt_lib::core::ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.cwd = dir;
  // Git prefers these variables to the working directory, so one inherited from a hook or the
  // caller's shell would turn the commands on another repository.
  spec.env_remove = {"GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR", "GIT_INDEX_FILE"};
  spec.stdout_limit = 1 << 20;
  auto run = quelt_lib::core::run_process(spec);
  if (!run || !run->status.success()) {
    die(spec.argv[0] + " " + (spec.argv.size() > 1 ? spec.argv[1] : "") +
        " failed: " + (run ? run->stderr_bytes : run.error()));
  }
  return run->stdout_bytes;
}

void write_or_die(const fs::path& file, const std::string& content) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    die("cannot write " + file.string());
  }
  ::close(fd);
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Folders that stand in for the user's: HOME with git's name and mail, the XDG folders.
void point_home_at(const fs::path& root) {
  // Git and the library look for their folders through these variables, so main calls this before
  // the first git command and before any state is built.
  const std::pair<const char*, const char*> folders[] = {{"HOME", "home"},
                                                         {"XDG_DATA_HOME", "data"},
                                                         {"XDG_CONFIG_HOME", "config"},
                                                         {"XDG_CACHE_HOME", "cache"},
                                                         {"XDG_RUNTIME_DIR", "run"}};
  for (const auto& [name, folder] : folders) {
    fs::create_directories(root / folder);
    ::setenv(name, (root / folder).c_str(), 1);
  }
  // The XDG base directory rules ask for a runtime folder that only its owner can use, mode 0700.
  fs::permissions(root / "run", fs::perms::owner_all);
  // `git commit` needs an identity, and HOME no longer leads to the user's own settings.
  write_or_die(root / "home" / ".gitconfig", "[user]\n\tname = Bench\n\temail = bench@example.invalid\n");
}

void make_repo(const fs::path& repo) {
  std::string content(kFileBytes, 'q');
  // A fixed seed gives the same file contents in every run of the benchmark.
  unsigned seed = 11;
  for (int i = 0; i < kFiles; ++i) {
    // 200 files to a folder makes 100 folders, d0 to d99; f399.txt, for example, lies in d1.
    const fs::path dir = repo / ("d" + std::to_string(i / 200));
    if (i % 200 == 0) fs::create_directories(dir);
    // One byte in 64 changes from file to file, to make the blobs differ: git would store equal
    // contents as one object. The unsigned arithmetic wraps by definition. The last position
    // touched is 4032, so the newline at 4095 is not overwritten.
    for (size_t k = 0; k < content.size(); k += 64) {
      content[k] = static_cast<char>('a' + (seed = seed * 1103515245 + 12345) % 26);
    }
    content.back() = '\n';
    write_or_die(dir / ("f" + std::to_string(i) + ".txt"), content);
  }
  run_or_die(repo, {"git", "init", "-q"});
  run_or_die(repo, {"git", "add", "-A"});
  run_or_die(repo, {"git", "commit", "-q", "-m", "files"});
}

// Every linked worktree and every branch but the checked-out one gone, so that each round starts
// from the same repository.
void prune_worktrees(const fs::path& repo) {
  // The porcelain form begins each entry with a `worktree` line holding the path, and lists the
  // main worktree first. That entry is the repository itself and must stay, hence the `first`
  // flag.
  const std::string listed = run_or_die(repo, {"git", "worktree", "list", "--porcelain"});
  bool first = true;
  size_t at = 0;
  while (at < listed.size()) {
    size_t end = listed.find('\n', at);
    if (end == std::string::npos) end = listed.size();
    const std::string line = listed.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with("worktree ")) continue;
    if (first) {
      first = false;
      continue;
    }
    // The prefix `worktree ` is nine characters long, so the path starts at 9. --force removes the
    // tree even when it holds changed or untracked files, such as a b.txt left by a run.
    run_or_die(repo, {"git", "worktree", "remove", "--force", line.substr(9)});
  }
  // Branches come after the worktrees, since git will not delete a branch that is checked out in
  // one. -D also drops branches with unmerged commits.
  const std::string current = trimmed(run_or_die(repo, {"git", "branch", "--show-current"}));
  const std::string branches = run_or_die(repo, {"git", "for-each-ref", "--format=%(refname:short)", "refs/heads"});
  at = 0;
  while (at < branches.size()) {
    size_t end = branches.find('\n', at);
    if (end == std::string::npos) end = branches.size();
    const std::string branch = branches.substr(at, end - at);
    at = end + 1;
    if (!branch.empty() && branch != current) run_or_die(repo, {"git", "branch", "-q", "-D", branch});
  }
}

// The stand-ins' turns of one run, one list per call: the implementer writes the file and its
// report, the reviewer finds nothing. Renamed into place, so that the stand-ins count from the first.
void write_scenario(const fs::path& file) {
  const std::string report = R"({"summary":"写好了","acceptance":[{"item":")" + std::string(kItem) +
                             R"(","status":"done","evidence":"grep 通过"}],"out_of_scope":[],"notes":[]})";
  // `---` parts the two calls. The first writes `good` into b.txt, which is what the request's
  // grep command looks for; the second answers with an empty list of findings.
  const std::string text = "stdin /dev/null\nwrite b.txt good\nanswer " + report +
                           "\n---\nstdin /dev/null\nanswer {\"summary\":\"看过了\",\"findings\":[]}\n";
  const fs::path tmp = file.string() + ".tmp";
  write_or_die(tmp, text);
  fs::rename(tmp, file);
}

// The delivery-changed events, each with the moment it was told.
struct Told {
  // Guards `events`, which the sink fills while main waits on it, possibly from different threads.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<Clock::time_point, json::ordered_json>> events;
};

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/quelt-bench-delivery-run-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) die("mkdtemp failed");
  const fs::path root(tmpl);
  point_home_at(root);
  const fs::path scenario = root / "scenario";
  ::setenv("QUELT_STANDIN_SCENARIO", scenario.c_str(), 1);
  ::setenv("PATH", (std::string(QUELT_FIXTURES) + "/bin:" + std::getenv("PATH")).c_str(), 1);

  std::printf("building %d files, %zu MiB ...\n", kFiles, (kFiles * kFileBytes) >> 20);
  fs::create_directories(root / "work" / "proj");
  // canonical fails on a missing path, so the folder is made first. It resolves links, which gives
  // the config, the request and git one spelling of the path.
  const fs::path repo = fs::canonical(root / "work" / "proj");
  make_repo(repo);
  const std::string base = trimmed(run_or_die(repo, {"git", "rev-parse", "HEAD"}));
  const std::optional<fs::path> container = quelt_lib::gitdiff::worktree_container(repo);
  if (!container) die("no worktree container for " + repo.string());

  quelt_lib::Config config = quelt_lib::default_config();
  config.projects.push_back({repo.string(), "proj", std::nullopt, false});
  auto registry = std::make_shared<quelt_lib::StateRegistry>();
  // Kept beside the registry's share, because each round asks it later how many tasks still run.
  auto delivery = std::make_shared<d::Delivery>();
  registry->manage(std::make_shared<quelt_lib::AppState>(std::move(config)));
  registry->manage(delivery);
  registry->manage(std::make_shared<quelt_lib::engineering::Engineering>());
  quelt_lib::replace_app_registry(registry);
  quelt_lib::engineering::codex_review::install_independent_review();
  d::install_task_commands();

  // The sink's lambda holds a share too, so a late event still finds the mutex and the list alive.
  auto told = std::make_shared<Told>();
  quelt_lib::ipc::UiSink sink;
  sink.emit = [told](std::string name, std::string text) {
    // Taken before the lock and the parsing, so that neither adds to the measured time.
    const auto now = Clock::now();
    if (name != "delivery-changed") return;
    std::lock_guard lock(told->mu);
    told->events.emplace_back(now, json::ordered_json::parse(text));
    told->cv.notify_all();
  };
  sink.notify = [](std::string, std::string) {};
  quelt_lib::ipc::set_ui_sink(std::move(sink));

  const quelt_lib::CommandEntry* start = quelt_lib::find_command("auto_delivery_start");
  if (start == nullptr) die("auto_delivery_start is not in the command table");

  int round = 0;
  std::vector<double> queued;  // start's answer to the task's final event
  // As the panel calls it: a request of its own each round (the same one would answer the first
  // task), its danger flags acknowledged.
  auto ours = [&] {
    ++round;
    d::Request req;
    req.goal = "写好 b.txt（第 " + std::to_string(round) + " 轮）";
    req.scope = {"b.txt"};
    req.commands = {{"grep", "-q", "good", "b.txt"}};
    req.acceptance = {kItem};
    req.codingEngine = "codex";
    req.reviewEngine = "codex";
    json::ordered_json acks = json::ordered_json::array();
    for (const d::Flag& f : d::request_danger_flags(req)) acks.push_back(f.code);
    const json::ordered_json args = {{"projectPath", repo.string()},
                                     {"sourcePath", repo.string()},
                                     {"request", d::request_json(req)},
                                     {"ackFlags", acks}};
    // The round trip through text turns the ordered_json into what json::parse yields, which is
    // the form handed to CommandCall.
    auto parsed = json::parse(json::to_compact(args), {.keep_duplicates = false, .track_positions = false});
    if (!parsed) die(parsed.error());
    // Written anew for each round and before the start, since a run uses up the turns in it.
    write_scenario(scenario);
    {
      std::lock_guard lock(told->mu);
      told->events.clear();
    }

    // The request, its arguments and the scenario are ready by now, so preparing them is not
    // counted.
    const auto began = Clock::now();
    quelt_lib::CommandCall call("auto_delivery_start", *parsed, *registry);
    quelt_lib::CommandResult answer = quelt_lib::core::fail("not called");
    try {
      answer = quelt_lib::current_body(*start)(call);
    } catch (const quelt_lib::ParamError& e) {
      die(e.what());
    }
    const auto answered = Clock::now();
    if (!answer) die("auto_delivery_start: " + answer.error());
    const std::string id = (*answer)["id"].get<std::string>();

    std::unique_lock lock(told->mu);
    Clock::time_point ended;
    std::string stage;
    // The final event may arrive before this wait begins. It is not missed, because wait_for tests
    // the condition first and the list keeps what was told since this round cleared it.
    const bool finished = told->cv.wait_for(lock, std::chrono::minutes(5), [&] {
      for (const auto& [at, event] : told->events) {
        // Passes over other tasks' events and stages that are still active. The first one left
        // ends the wait, success or not, and its own time counts rather than the moment this
        // thread woke.
        if (event["id"] != id || d::is_active_stage(event["stage"].get<std::string>())) continue;
        ended = at;
        stage = event["stage"].get<std::string>();
        return true;
      }
      return false;
    });
    // Released before the polling and pruning below, as the sink needs this mutex for events that
    // still arrive.
    lock.unlock();
    if (!finished) die("task " + id + " did not end within 5 minutes");
    if (stage != "ready") {
      auto record = d::load_delivery_task(id);
      die("task ended " + stage + ": " + (record ? record->task.detail : record.error()));
    }
    queued.push_back(seconds_between(answered, ended));
    while (d::running_task_count(*delivery) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The time stops at the final event, so the wait above for running tasks is not counted. That
    // wait has to come before prune_worktrees, which could otherwise delete a worktree still in
    // use.
    const double took = seconds_between(began, ended);
    prune_worktrees(repo);
    return took;
  };
  int baseRound = 0;
  std::vector<double> proofs;
  auto baseline = [&] {
    const std::string branch = "bench-base-" + std::to_string(++baseRound);
    const std::string target = (*container / branch).string();
    const auto began = Clock::now();
    // The figure includes starting the git process. The new branch begins at `base`, the
    // repository's one commit, so all 20,000 files are checked out.
    run_or_die(repo, {"git", "worktree", "add", "-b", branch, target, base});
    const double took = seconds_between(began, Clock::now());
    // Not counted: what one proof of the fresh tree costs, to tell where the run's time goes.
    const auto proving = Clock::now();
    if (auto proof = d::worktree_version_proof(target); !proof) die("proof: " + proof.error());
    proofs.push_back(seconds_between(proving, Clock::now()));
    prune_worktrees(repo);
    return took;
  };

  int rounds = kRounds;
  // atoi gives 0 for text that is no number, so such a value, like zero or a negative one, leaves
  // kRounds in force.
  if (const char* n = std::getenv("QUELT_BENCH_DELIVERY_ROUNDS"); n != nullptr && std::atoi(n) > 0) rounds = std::atoi(n);
  quelt_bench::Pairs pairs = quelt_bench::run_pairs(rounds, ours, baseline);
  // Both lists gain an entry on every call, the warming one included, so the first is dropped
  // before the medians are taken.
  queued.erase(queued.begin());  // the warming runs
  proofs.erase(proofs.begin());
  std::printf("  start to ready median %.3f s (of it after the start's answer %.3f s), worktree add median %.3f s\n",
              quelt_bench::median_of(pairs.ours), quelt_bench::median_of(queued),
              quelt_bench::median_of(pairs.baseline));
  std::printf("  one version proof of the fresh worktree median %.3f s\n", quelt_bench::median_of(proofs));
  std::printf("  goal: figure (no threshold)\n");
  quelt_bench::print_figure("delivery_run_vs_worktree_add", pairs, quelt_bench::Better::Lower);
  quelt_lib::ipc::set_ui_sink({});
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
