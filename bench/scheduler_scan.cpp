// The TODO scan of scheduled tasks on a generated git tree of 20,000 files (ignore files at the
// top and in folders, excluded folders, files of other kinds) against `rg -j1 --count-matches`
// for the two markers over the same 22 extensions and ignore rules, in turns in one run. Both
// must find the same number of markers. The user waits on this scan, so it is held to rg.
//   bench_scheduler_scan [rounds]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "scheduler/todo_scan.hpp"

#include "rounds.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kTop = 40;
constexpr int kMid = 10;
constexpr int kFilesPerFolder = 50;  // 40 × 10 × 50 = 20,000
constexpr const char* kExtensions[] = {"c", "h", "ts", "js", "rs", "py", "go", "kt", "cs", "rb", "md",
                                       "sh", "tsx", "jsx", "vue", "cpp", "php", "css", "ps1", "java", "html", "swift"};

void write_file(const fs::path& p, const std::string& text) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    std::perror(p.c_str());
    std::exit(1);
  }
  ::close(fd);
}

// About 2 KB of source with a marker every few lines; the line numbers make files differ.
std::string source_text(int seed) {
  std::string out;
  for (int line = 0; line < 60; ++line) {
    out += "    int value_" + std::to_string(seed + line) + " = compute(" + std::to_string(line) + ");";
    if ((seed + line) % 7 == 0) out += "  // TODO: check this";
    if ((seed + line) % 11 == 0) out += "  // FIXME later";
    out += '\n';
  }
  return out;
}

void run_or_die(std::vector<std::string> argv, const fs::path& cwd) {
  quelt_lib::core::ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.cwd = cwd;
  auto r = quelt_lib::core::run_process(spec);
  if (!r || !r->status.success()) {
    std::fprintf(stderr, "%s failed\n", spec.argv[0].c_str());
    std::exit(1);
  }
}

fs::path make_tree() {
  char tmpl[] = "/tmp/quelt-bench-scan-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  const fs::path root = tmpl;
  run_or_die({"git", "init", "-q"}, root);
  write_file(root / ".gitignore", "*.log\nbuild/\n");
  write_file(root / ".ignore", "generated/\n");
  int n = 0;
  for (int t = 0; t < kTop; ++t) {
    const fs::path top = root / ("pkg" + std::to_string(t));
    fs::create_directories(top);
    if (t % 4 == 0) write_file(top / ".gitignore", "*.tmp.ts\n");
    for (int m = 0; m < kMid; ++m) {
      // Every tenth folder is one the walk leaves out, by name or by an ignore file.
      const char* names[] = {"src", "lib", "docs", "test", "ui", "core", "node_modules", "build", "generated", "util"};
      const fs::path dir = top / names[m];
      fs::create_directories(dir);
      for (int f = 0; f < kFilesPerFolder; ++f, ++n) {
        std::string name = "f" + std::to_string(f);
        if (f % 10 == 9) name += ".log";
        else if (f % 10 == 8) name += ".txt";
        else if (f % 10 == 7 && t % 4 == 0) name += ".tmp.ts";
        else name += std::string(".") + kExtensions[n % 22];
        write_file(dir / name, source_text(n));
      }
    }
  }
  return root;
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// The two counts of the summary added up.
uint64_t summary_markers(const std::string& s) {
  auto after = [&](const char* label) { return std::strtoull(s.c_str() + s.find(label) + std::strlen(label), nullptr, 10); };
  return after("TODO ") + after("FIXME ");
}

uint64_t rg_markers(const std::string& out) {
  uint64_t total = 0;
  size_t at = 0;
  while (at < out.size()) {
    const size_t end = out.find('\n', at);
    const std::string line = out.substr(at, end - at);
    total += std::strtoull(line.c_str() + line.rfind(':') + 1, nullptr, 10);
    at = end == std::string::npos ? out.size() : end + 1;
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
  if (!quelt_lib::core::find_in_path("rg")) {
    std::fprintf(stderr, "rg (ripgrep) is not on PATH\n");
    return 1;
  }
  const fs::path root = make_tree();
  const auto clock = quelt_lib::core::MonotonicClock::system();

  uint64_t ours_found = 0, rg_found = 0;
  std::string summary;
  auto ours = [&] {
    const auto t = Clock::now();
    auto r = quelt_lib::scheduler::scan_todo_markers(root.string(), [] { return true; }, *clock);
    const double ms = ms_since(t);
    if (!r) {
      std::fprintf(stderr, "scan failed: %s\n", r.error().c_str());
      std::exit(1);
    }
    summary = *r;
    ours_found = summary_markers(*r);
    return ms;
  };
  auto rg = [&] {
    quelt_lib::core::ProcessSpec spec;
    spec.argv = {"rg", "-j1", "--count-matches", "--no-messages", "-e", "TODO", "-e", "FIXME"};
    // A type, not globs: rg's globs would override the ignore files.
    for (const char* ext : kExtensions) spec.argv.push_back(std::string("--type-add=scan:*.") + ext);
    spec.argv.push_back("--type=scan");
    for (const char* out : {"dist", "target", "vendor", "node_modules"}) spec.argv.push_back(std::string("--glob=!") + out);
    spec.argv.push_back(".");
    spec.cwd = root;
    const auto t = Clock::now();
    auto r = quelt_lib::core::run_process(spec);
    const double ms = ms_since(t);
    if (!r || !r->status.success()) {
      std::fprintf(stderr, "rg failed\n");
      std::exit(1);
    }
    rg_found = rg_markers(r->stdout_bytes);
    return ms;
  };
  const quelt_bench::Pairs pairs = quelt_bench::run_pairs(rounds, ours, rg);
  std::printf("scheduler_scan: %d files, %s\n", kTop * kMid * kFilesPerFolder, summary.c_str());
  std::printf("  ours median %.1f ms, rg -j1 median %.1f ms; markers ours %llu, rg %llu%s\n",
              quelt_bench::median_of(pairs.ours), quelt_bench::median_of(pairs.baseline),
              static_cast<unsigned long long>(ours_found), static_cast<unsigned long long>(rg_found),
              ours_found == rg_found ? "" : "  (MISMATCH)");
  quelt_bench::print_ratio("scheduler_scan_vs_rg", pairs, 1.5, quelt_bench::Better::Lower);
  std::error_code ec;
  fs::remove_all(root, ec);
  return ours_found == rg_found ? 0 : 1;
}
