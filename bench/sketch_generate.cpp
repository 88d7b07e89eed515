// sketch_generate_html on a 200-artboard dump with instant stand-in scripts, beside the same three
// interpreter runs (the dump script, the page script and the inspection program) started directly
// in one run. What ours adds — the interpreter probe, the selection, the rewritten dump, the hub
// page and the preview server — must stay noise beside the interpreter starts.
//   bench_sketch_generate [rounds]
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/process.hpp"
#include "rounds.hpp"
#include "sketch/generate.hpp"
#include "sketch/inspect.hpp"

namespace {

namespace fs = std::filesystem;
namespace sketch = quelt_lib::sketch;
using Clock = std::chrono::steady_clock;

// Counts the boards in the dump; main requests the even indices 0, 2, ... 198, so 100 pages must
// come back.
constexpr int kArtboards = 200;
constexpr double kGoal = 1.2;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Parent folders are made first, so callers may name a path in a tree that does not exist yet. The
// temporary stream closes at the end of the statement, so the text is flushed before an
// interpreter opens the file.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The scripts do no work of their own: the dump script copies a dump made beforehand, the page
// script and the design module return at once.
void write_instant_skill(const fs::path& skill, const fs::path& dump) {
  // The module has two uses: run as a program, it copies the dump to the path after --out-dump;
  // imported, the __main__ guard skips the copy and leaves Dumper and iter_artboards, which yields
  // no artboards. The dump path is pasted into a single-quoted Python literal, so it must hold no
  // quote or backslash.
  write(skill / "scripts" / "sketch_dump.py",
        "import shutil, sys\n"
        "class Dumper:\n"
        "    def __init__(self):\n"
        "        self.stats = {'classes': {}, 'fontnames': {}, 'colors': {'#111': 3}, 'fontsizes': {16: 3},\n"
        "                      'masked': 0, 'rotated': 0, 'invisible': 0}\n"
        "    def norm_layer(self, layer):\n"
        "        return layer\n"
        "def iter_artboards(archive):\n"
        "    return iter(())\n"
        "if __name__ == '__main__':\n"
        "    shutil.copyfile('" + dump.native() + "', sys.argv[sys.argv.index('--out-dump') + 1])\n");
  write(skill / "scripts" / "gen_html.py", "pass\n");
}

// Needs at least two arguments, because the failure message takes the file name of argv[1]:
// gen_html.py for that script, plain -c for an inline program.
void run_or_die(const std::vector<std::string>& argv) {
  quelt_lib::core::ProcessSpec spec;
  spec.argv = argv;
  spec.env_set["PYTHONUTF8"] = "1";
  auto r = quelt_lib::core::run_process(spec);
  if (!r || !r->status.success()) die(fs::path(argv[1]).filename().native() + " failed");
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 11;
  // mkdtemp replaces the X's in place, which is why this is a writable array and not a string
  // constant.
  char tmpl[] = "/tmp/quelt-bench-sketch-gen-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) die("mkdtemp failed");
  const fs::path root = fs::canonical(tmpl);
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  // The interpreter itself, not a version manager's wrapper script, on both sides.
  ::setenv("PATH", "/usr/bin:/bin", 1);

  const fs::path project = root / "proj";
  const fs::path skill = project / ".agents" / "skills" / "sketch-to-web";
  const fs::path dumpSource = root / "dump-200.json";
  nlohmann::json boards = nlohmann::json::array();
  // Board i is on page PC when i is even and 1440 wide when i divides by 3: board 3 is 移动端 at 1440
  // by 815, board 4 is PC at 375 by 816. At 20 layers a board, the dump holds 4,000 layers.
  for (int i = 0; i < kArtboards; ++i) {
    nlohmann::json layers = nlohmann::json::array();
    for (int l = 0; l < 20; ++l) layers.push_back({{"class", "text"}, {"name", "层 " + std::to_string(l)}, {"x", l * 3.5}});
    boards.push_back({{"name", "画板 " + std::to_string(i)}, {"page", i % 2 ? "移动端" : "PC"},
                      {"w", i % 3 ? 375.0 : 1440.0}, {"h", 812.0 + i}, {"layers", layers}});
  }
  write(dumpSource, nlohmann::json({{"version", 1}, {"artboards", boards}}).dump(1));
  write_instant_skill(skill, dumpSource);
  const fs::path design = root / "Bench.sketch";
  // The design is a real zip archive with one entry, so a reader can open it, while the artboards
  // come from the prepared dump.
  run_or_die({"python3", "-c", "import sys, zipfile\nzipfile.ZipFile(sys.argv[1], 'w').writestr('meta.json', '{}')",
              design.native()});

  sketch::SketchGenerateReq req;
  req.srcPath = design.native();
  for (uint64_t i = 0; i < kArtboards; i += 2) req.selectedIndices.push_back(i);
  req.projectPath = project.native();
  const fs::path work = project / "产出" / "prototype-Bench";
  const std::string scripts = (skill / "scripts").native();
  // The direct runs need this folder beforehand: shutil.copyfile does not create the parent of
  // design-dump.json.
  fs::create_directories(work / "html");
  std::printf("%d artboards, %zu selected, in %s\n", kArtboards, req.selectedIndices.size(), work.c_str());

  auto ours = [&] {
    const auto start = Clock::now();
    auto r = sketch::run_sketch_conversion(req);
    // A failed or short conversion ends the program, so its time never enters the medians.
    if (!r || r->pages.size() != req.selectedIndices.size()) die(r ? "wrong page count" : r.error());
    return seconds_since(start);
  };
  auto bare = [&] {
    const auto start = Clock::now();
    run_or_die({"python3", scripts + "/sketch_dump.py", "--src", design.native(), "--out-dump",
                (work / "design-dump.json").native(), "--out-images", (work / "html" / "assets" / "img").native()});
    run_or_die({"python3", scripts + "/gen_html.py", "--dump", (work / "design-dump-selected.json").native(), "--out",
                (work / "html").native(), "--title", "Bench"});
    run_or_die({"python3", "-c", sketch::kInspectProgram, scripts, design.native()});
    return seconds_since(start);
  };
  quelt_bench::Pairs pairs = quelt_bench::run_pairs(rounds, ours, bare);
  std::printf("  ours %.1f ms, three interpreter runs %.1f ms (medians)\n", quelt_bench::median_of(pairs.ours) * 1000,
              quelt_bench::median_of(pairs.baseline) * 1000);
  quelt_bench::print_ratio("sketch_generate_200_artboards_vs_three_python_runs", pairs, kGoal,
                           quelt_bench::Better::Lower);
  std::error_code ec;
  // The error_code overload does not throw when the removal fails, so cleanup leaves the exit code
  // at 0.
  fs::remove_all(root, ec);
  return 0;
}
