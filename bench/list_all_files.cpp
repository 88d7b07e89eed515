// The project file list on a generated tree of 100,000 files (half of them ignored by a
// .gitignore) against `rg --files` on the same tree in the same run.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "core/process.hpp"
#include "fsx/search.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kTop = 100;
constexpr int kMid = 10;
constexpr int kFilesPerFolder = 100;  // 51 ignored *.log, 49 listed
constexpr int kRuns = 5;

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

double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

size_t count_lines(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

}  // namespace

int main() {
  if (!quelt_lib::core::find_in_path("rg")) {
    std::fprintf(stderr, "rg (ripgrep) is not on PATH\n");
    return 1;
  }
  fs::path root = make_tree();
  std::vector<double> ours;
  std::vector<double> rg;
  size_t our_count = 0;
  size_t rg_count = 0;
  for (int run = 0; run < kRuns; ++run) {
    auto t0 = Clock::now();
    auto listed = quelt_lib::fsx::list_all_files(root.string());
    auto t1 = Clock::now();
    if (!listed) {
      std::fprintf(stderr, "list_all_files: %s\n", listed.error().c_str());
      return 1;
    }
    our_count = listed->size();
    ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());

    quelt_lib::core::ProcessSpec spec;
    spec.argv = {"rg", "--files"};
    spec.cwd = root;
    spec.stdout_limit = size_t{64} << 20;
    auto t2 = Clock::now();
    auto r = quelt_lib::core::run_process(spec);
    auto t3 = Clock::now();
    if (!r || !r->status.success()) {
      std::fprintf(stderr, "rg failed\n");
      return 1;
    }
    rg_count = count_lines(r->stdout_bytes);
    rg.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
  }
  double a = median_ms(ours);
  double b = median_ms(rg);
  std::printf("tree: %d files, median of %d runs\n", kTop * kMid * kFilesPerFolder, kRuns);
  std::printf("list_all_files: %8.2f ms  (%zu paths)\n", a, our_count);
  std::printf("rg --files:     %8.2f ms  (%zu paths)\n", b, rg_count);
  std::printf("ratio (list_all_files / rg): %.2f\n", a / b);
  std::error_code ec;
  fs::remove_all(root, ec);
  return our_count == rg_count ? 0 : 1;
}
