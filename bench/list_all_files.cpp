// The project file list on a generated tree of 100,000 files (half of them ignored by a
// .gitignore) against `rg --files` on the same tree in the same run, and against its own
// one-thread walk, whose list it must give exactly. A second figure takes the same list through
// the command layer as the page receives it: the bridge's command thread, the dispatcher, the
// body, the reply's encoding, up to the settlement text handed to the window.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "fsx/commands.hpp"
#include "fsx/search.hpp"
#include "ipc/ipc_host.hpp"
#include "ipc/invoke.hpp"

#include "rounds.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kTop = 100;
constexpr int kMid = 10;
constexpr int kFilesPerFolder = 100;  // 51 ignored *.log, 49 listed
constexpr int kRuns = 11;

void touch(const fs::path& p) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(p.c_str());
    std::exit(1);
  }
  ::close(fd);
}

fs::path make_tree() {
  char tmpl[] = "/tmp/quelt-bench-files-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  fs::path root = tmpl;
  fs::create_directories(root / ".git");  // enough of a work tree for both tools' .gitignore rules
  if (!quelt_lib::core::atomic_write(root / ".gitignore", "*.log\n/generated/\n")) std::exit(1);
  for (int a = 0; a < kTop; ++a) {
    for (int b = 0; b < kMid; ++b) {
      fs::path dir = root / ("pkg" + std::to_string(a)) / ("mod" + std::to_string(b));
      fs::create_directories(dir);
      for (int f = 0; f < kFilesPerFolder; ++f) {
        touch(dir / ("file" + std::to_string(f) + (f <= 50 ? ".log" : ".txt")));
      }
    }
  }
  return root;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

size_t count_lines(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

// One list_all_files call as the page makes it; the settlement text the window would be handed.
std::string settlement_of(quelt_lib::platform::CommandThread& commands, const std::string& root) {
  quelt_lib::platform::PageCall call;
  // The page's calls come from the main window; a call from no window is refused.
  call.window_label = quelt_lib::kMainWindowLabel;
  call.name = "list_all_files";
  call.args = quelt_lib::core::json::to_compact(quelt_lib::core::json::ordered_json{{"projectPath", root}});
  auto settled = std::make_shared<std::promise<std::string>>();
  std::future<std::string> answer = settled->get_future();
  commands.submit(std::move(call), [settled](std::string text) { settled->set_value(std::move(text)); });
  return answer.get();
}

// The settlement must carry exactly the walk's list.
bool settles_with(const std::string& settlement, const std::vector<std::string>& paths) {
  namespace json = quelt_lib::core::json;
  auto parsed = json::parse(settlement, {});
  if (!parsed) return false;
  json::ordered_json expected{{"ok", true}, {"value", paths}};
  return json::to_nlohmann(*parsed) == expected;
}

}  // namespace

// Rounds alternate ours and rg's so that both see the same state of the page cache and machine;
// each pair gives one ratio.
int main() {
  if (!quelt_lib::core::find_in_path("rg")) {
    std::fprintf(stderr, "rg (ripgrep) is not on PATH\n");
    return 1;
  }
  fs::path root = make_tree();
  auto sequential = quelt_lib::fsx::list_all_files(root.string(), 1);
  if (!sequential) {
    std::fprintf(stderr, "list_all_files: %s\n", sequential.error().c_str());
    return 1;
  }
  quelt_lib::fsx::install_workspace_commands();
  quelt_lib::platform::CommandThread commands(quelt_lib::dispatch_command);
  const std::string first_settlement = settlement_of(commands, root.string());
  bool settled_right = settles_with(first_settlement, *sequential);
  std::vector<double> ours;
  std::vector<double> invoked;
  std::vector<double> invoked_ratios;
  std::vector<double> seq;
  std::vector<double> rg;
  std::vector<double> ratios;
  size_t rg_count = 0;
  bool same = true;
  for (int run = 0; run < kRuns; ++run) {
    auto t0 = Clock::now();
    auto listed = quelt_lib::fsx::list_all_files(root.string());
    ours.push_back(ms_since(t0));
    if (!listed) {
      std::fprintf(stderr, "list_all_files: %s\n", listed.error().c_str());
      return 1;
    }
    same = same && *listed == *sequential;

    quelt_lib::core::ProcessSpec spec;
    spec.argv = {"rg", "--files"};
    spec.cwd = root;
    spec.stdout_limit = size_t{64} << 20;
    auto t2 = Clock::now();
    auto r = quelt_lib::core::run_process(spec);
    rg.push_back(ms_since(t2));
    if (!r || !r->status.success()) {
      std::fprintf(stderr, "rg failed\n");
      return 1;
    }
    rg_count = count_lines(r->stdout_bytes);
    ratios.push_back(ours.back() / rg.back());

    auto t6 = Clock::now();
    const std::string settlement = settlement_of(commands, root.string());
    invoked.push_back(ms_since(t6));
    invoked_ratios.push_back(invoked.back() / rg.back());
    settled_right = settled_right && settlement == first_settlement;

    auto t4 = Clock::now();
    auto one = quelt_lib::fsx::list_all_files(root.string(), 1);
    seq.push_back(ms_since(t4));
    same = same && one && *one == *sequential;
  }
  std::printf("tree: %d files, %d interleaved rounds\n", kTop * kMid * kFilesPerFolder, kRuns);
  std::printf("list_all_files:       %8.2f ms median  (%zu paths)\n", median(ours), sequential->size());
  std::printf("  one thread:         %8.2f ms median\n", median(seq));
  std::printf("  through the bridge: %8.2f ms median\n", median(invoked));
  std::printf("rg --files:           %8.2f ms median  (%zu paths)\n", median(rg), rg_count);
  quelt_bench::print_ratio("list_all_files_vs_rg_files", ratios, 0.6, quelt_bench::Better::Lower);
  quelt_bench::print_ratio("list_all_files_invoke_vs_rg_files", invoked_ratios, 0.6, quelt_bench::Better::Lower);
  std::printf("same list as the one-thread walk: %s\n", same ? "yes" : "NO");
  std::printf("the settlement carries that list: %s\n", settled_right ? "yes" : "NO");
  std::error_code ec;
  fs::remove_all(root, ec);
  return same && settled_right && sequential->size() == rg_count ? 0 : 1;
}
