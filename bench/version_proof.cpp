// The worktree version proof over 20,000 committed files of 200 MiB against the plain pipe
// `git ls-files -z | xargs -0 cat | git hash-object --stdin` over the same files, in one run: the
// proof runs every 3 s for every proven worktree, so its cost beside reading the files is the
// figure.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/process.hpp"
#include "engineering/common/version_proof.hpp"
#include "rounds.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// With 20,000 files, each gets kBytes / kFiles = 209,715,200 / 20,000 = 10,485 bytes; the division
// drops the remainder, so the tree holds 209,700,000 bytes, slightly under 200 MiB.
constexpr int kFiles = 20000;
constexpr size_t kBytes = 200u << 20;
constexpr int kRounds = 5;
constexpr double kGoal = 1.5;

// Runs one command in dir and ends the benchmark unless it exits with success, so a failed step
// can't be timed as a fast one. The message is the child's stderr when the command ran, or
// run_process's own error when there is no result.
void run_or_die(const fs::path& dir, std::vector<std::string> argv) {
  quelt_lib::core::ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.cwd = dir;
  spec.stdout_limit = 4096;
  auto run = quelt_lib::core::run_process(spec);
  if (!run || !run->status.success()) {
    std::fprintf(stderr, "%s failed: %s\n", spec.argv[0].c_str(), run ? run->stderr_bytes.c_str() : run.error().c_str());
    std::exit(1);
  }
}

fs::path make_repo() {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/quelt-bench-proof-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  const fs::path root(tmpl);
  std::string content(kBytes / kFiles, 'q');
  // The fixed seed makes the tree the same on each run. It carries on from file to file, so the
  // contents vary and git doesn't just store one blob 20,000 times.
  unsigned seed = 7;
  for (int i = 0; i < kFiles; ++i) {
    const fs::path dir = root / ("d" + std::to_string(i / 200));
    // Files are grouped 200 to a directory, 100 directories in all: 0 to 199 go to d0 and 19,999
    // goes to d99. The directory is made when the first file of its group comes up.
    if (i % 200 == 0) fs::create_directories(dir);
    // Changes one byte in 64, which is 164 letters per file. The unsigned arithmetic wraps by
    // definition; the first step from seed 7 gives 3429651764, whose remainder by 26 is 6, so the
    // first byte is 'g'.
    for (size_t k = 0; k < content.size(); k += 64) content[k] = static_cast<char>('a' + (seed = seed * 1103515245 + 12345) % 26);
    const fs::path file = dir / ("f" + std::to_string(i) + ".txt");
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
      std::perror(file.c_str());
      std::exit(1);
    }
    ::close(fd);
  }
  run_or_die(root, {"git", "init", "-q"});
  run_or_die(root, {"git", "add", "-A"});
  // The identity is given on the command line so that the commit works on a machine with no git
  // user configured.
  run_or_die(root, {"git", "-c", "user.name=b", "-c", "user.email=b@example.invalid", "commit", "-q", "-m", "files"});
  return root;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  std::printf("building %d files, %zu MiB ...\n", kFiles, kBytes >> 20);
  const fs::path repo = make_repo();
  auto ours = [&] {
    const auto start = Clock::now();
    auto proof = quelt_lib::engineering::delivery::worktree_version_proof(repo);
    if (!proof) {
      std::fprintf(stderr, "proof failed: %s\n", proof.error().c_str());
      std::exit(1);
    }
    return seconds_since(start);
  };
  auto baseline = [&] {
    const auto start = Clock::now();
    // NUL separators keep any path intact between git and xargs. xargs may split the list over
    // several cat runs, but they write to the same pipe in turn, so hash-object still sees one
    // stream and prints one short hash.
    run_or_die(repo, {"sh", "-c", "git ls-files -z | xargs -0 cat | git hash-object --stdin"});
    return seconds_since(start);
  };
  quelt_bench::Pairs pairs = quelt_bench::run_pairs(kRounds, ours, baseline);
  std::printf("  proof median %.3f s, pipe median %.3f s\n", quelt_bench::median_of(pairs.ours),
              quelt_bench::median_of(pairs.baseline));
  quelt_bench::print_ratio("version_proof_vs_git_pipe", pairs, kGoal, quelt_bench::Better::Lower);
  // The error_code overload keeps a failed cleanup from throwing after the figures have been
  // printed.
  std::error_code ec;
  fs::remove_all(repo, ec);
  return 0;
}
