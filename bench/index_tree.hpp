// The generated source tree of the index benches: 10,000 files in eleven languages, a few hundred
// lines each, the same on every run (a fixed seed); written once, marked by ".complete".
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <utility>

namespace quelt_bench {

// Expands text patterns into numbered source files on disk and prepares the paths and round count
// a bench starts from. index_bench_setup reads the arguments and environment, makes a temporary
// folder and passes the chosen path to generate_tree. That returns at once if the marker file
// exists; otherwise it picks language and folder by remainders of the file number and calls fill
// once for the head and once per block. Nothing is kept in memory between calls, so the marker on
// disk alone decides whether a tree is reused.
inline constexpr int kGeneratedFiles = 10000;

// Both patterns go through fill, not printf, so a pattern may repeat its %d pair without any
// argument list having to match.
struct Language {
  const char* ext;
  const char* head;   // %d: the file's number
  const char* block;  // %d: the file's number, %d: the block's
};

// File i takes entry i modulo the array's size, so adding or moving an entry changes the generated
// files, while a kept tree that already has its marker stays as it was. The cpp and cs heads open
// a namespace brace that their blocks leave open; generate_tree appends the closing one.
inline const Language kLanguages[] = {
    {"ts", "import { helper } from '../common/util';\nimport * as m from './m%d';\n\n",
     "export class Service%d_%d extends Base {\n  private count = 0;\n  run(input: string): number {\n"
     "    const value = helper(input);\n    if (value > 10) {\n      return this.count + value;\n    }\n"
     "    return m.compute(value, this.count);\n  }\n}\n\nexport const make%d_%d = (n: number) => n * 2;\n\n"},
    {"js", "import { helper } from '../common/util.js';\n\n",
     "export function handler%d_%d(request, response) {\n  const body = helper(request.body);\n"
     "  if (!body) {\n    response.status(400);\n    return null;\n  }\n  return response.send(body);\n}\n\n"
     "class Widget%d_%d extends Component {\n  render() { return this.props.value; }\n}\n\n"},
    {"py", "from .models import User\nimport os.path\n\n",
     "class Model%d_%d(User):\n    def load(self, path: str) -> dict:\n        if not os.path.exists(path):\n"
     "            return {}\n        with open(path) as f:\n            return parse(f.read())\n\n"
     "def helper%d_%d(values):\n    return [v * 2 for v in values if v]\n\n"},
    {"go", "package gen\n\nimport (\n\t\"fmt\"\n\t\"strings\"\n)\n\n",
     "type Item%d_%d struct {\n\tName string\n\tCount int\n}\n\nfunc (i *Item%d_%d) Describe() string {\n"
     "\tif i.Count == 0 {\n\t\treturn strings.ToUpper(i.Name)\n\t}\n\treturn fmt.Sprintf(\"%%s:%%d\", i.Name, i.Count)\n}\n\n"},
    {"rs", "use std::fmt;\nuse crate::common::Shape;\n\n",
     "pub struct Point%d_%d {\n    x: i32,\n    y: i32,\n}\n\nimpl Shape for Point%d_%d {\n"
     "    fn area(&self) -> f64 {\n        let d = (self.x * self.y) as f64;\n        if d < 0.0 { -d } else { d }\n    }\n}\n\n"},
    {"c", "#include <stdio.h>\n#include \"common.h\"\n\n",
     "struct record_%d_%d {\n  int id;\n  const char *name;\n};\n\nint process_%d_%d(struct record_%d_%d *r) {\n"
     "  if (r == NULL) {\n    return -1;\n  }\n  printf(\"%%d %%s\\n\", r->id, r->name);\n  return r->id * 2;\n}\n\n"},
    {"cpp", "#include <vector>\n#include \"base.hpp\"\n\nnamespace gen {\n\n",
     "class Engine%d_%d : public Base {\n public:\n  int step(const std::vector<int>& v) {\n    int total = 0;\n"
     "    for (int x : v) total += x;\n    return total;\n  }\n};\n\nint run_%d_%d(Engine%d_%d& e) { return e.step({1, 2, 3}); }\n\n"},
    {"java", "package gen;\n\nimport java.util.List;\n\n",
     "class Repo%d_%d extends BaseRepo implements Store {\n  private int size;\n  public int count(List<String> items) {\n"
     "    if (items.isEmpty()) {\n      return 0;\n    }\n    return items.size() + size;\n  }\n}\n\n"},
    {"rb", "require 'json'\n\n",
     "class Job%d_%d < Base\n  def perform(args)\n    data = JSON.parse(args)\n    return nil if data.empty?\n"
     "    data.map { |d| d * 2 }\n  end\nend\n\n"},
    {"php", "<?php\nnamespace Gen;\nuse App\\Base;\n\n",
     "class Controller%d_%d extends Base implements Handler {\n  public function show($id) {\n"
     "    $item = $this->repo->find($id);\n    if (!$item) {\n      return null;\n    }\n    return view($item);\n  }\n}\n\n"},
    {"cs", "using System.Text;\n\nnamespace Gen {\n\n",
     "class Account%d_%d : Entity, IAccount {\n  public int Balance { get; set; }\n  public void Deposit(int amount) {\n"
     "    if (amount <= 0) {\n      return;\n    }\n    Balance += amount;\n  }\n}\n\n"},
};

// Replaces %d by a and b in turn, and %% by one percent sign. With a = 12 and b = 3, "record_%d_%d
// process_%d_%d" becomes "record_12_3 process_12_3"; an odd number of %d before a pair would
// reverse that pair.
inline std::string fill(const char* pattern, int a, int b) {
  std::string out;
  for (const char* p = pattern; *p; ++p) {
    // Looking at p[1] stays in bounds: at the last character it is the terminating zero.
    if (p[0] == '%' && p[1] == '%') {
      out += '%';
      ++p;
    } else if (p[0] == '%' && p[1] == 'd') {
      out += std::to_string(a);
      std::swap(a, b);
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

inline void generate_tree(const std::filesystem::path& root) {
  if (std::filesystem::exists(root / ".complete")) return;
  // One generator serves the whole loop with one draw request per file, so a file's block count
  // depends on the draws made for the files before it.
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> blocks(14, 30);
  for (int i = 0; i < kGeneratedFiles; ++i) {
    const Language& lang = kLanguages[i % std::size(kLanguages)];
    // File 123 takes entry 2 (py) and becomes pkg3/mod4/m123.py. As 40 and 7 share no factor, the
    // files spread over 280 folders.
    std::filesystem::path dir = root / ("pkg" + std::to_string(i % 40)) / ("mod" + std::to_string(i % 7));
    std::filesystem::create_directories(dir);
    std::string text = fill(lang.head, i, i);
    int n = blocks(rng);
    for (int b = 0; b < n; ++b) text += fill(lang.block, i, b);
    if (std::string(lang.ext) == "cpp" || std::string(lang.ext) == "cs") text += "}\n";
    std::ofstream(dir / ("m" + std::to_string(i) + "." + lang.ext)) << text;
  }
  std::filesystem::create_directories(root / "common");
  std::ofstream(root / "common/util.ts") << "export function helper(s: string): number { return s.length; }\n";
  // Written last, so a run cut short leaves no marker and the next call writes the files again.
  // Only its existence is tested, hence the empty content.
  std::ofstream(root / ".complete") << "";
}

// What the index benches share before they start: the rounds (`roundsEnv`, else
// `defaultRounds`), the real tree (the argument, QUELT_BENCH_INDEX_TREE, else the Boost headers),
// a fresh work folder named after `workPrefix`, and the generated tree, written there or in
// QUELT_BENCH_INDEX_DIR (kept and reused).
struct IndexBenchSetup {
  int rounds = 1;
  std::filesystem::path real, work, generated;
};

inline std::optional<IndexBenchSetup> index_bench_setup(int argc, char** argv, const char* roundsEnv,
                                                        int defaultRounds, const std::string& workPrefix) {
  IndexBenchSetup setup;
  const char* rounds = std::getenv(roundsEnv);
  // atoi gives 0 for text that does not start with a number, so such a value, zero and negatives
  // all become 1 round. defaultRounds is taken as given.
  setup.rounds = rounds ? std::max(1, std::atoi(rounds)) : defaultRounds;
  const char* tree = std::getenv("QUELT_BENCH_INDEX_TREE");
  setup.real = argc > 1 ? argv[1] : tree ? tree : "/usr/include/boost";
  // mkdtemp needs the six X at the end and writes the real name over them, so the pattern must be
  // a writable string and afterwards holds the folder's path.
  std::string pattern = "/tmp/" + workPrefix + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return std::nullopt;
  setup.work = pattern;
  const char* keep = std::getenv("QUELT_BENCH_INDEX_DIR");
  // A kept tree lies outside the work folder, so removing the work folder does not remove it.
  setup.generated = keep ? std::filesystem::path(keep) : setup.work / "generated";
  std::printf("generating %d files in %s\n", kGeneratedFiles, setup.generated.c_str());
  // Output to a pipe or file is buffered; the flush shows the message before the long generation
  // starts.
  std::fflush(stdout);
  generate_tree(setup.generated);
  return setup;
}

}  // namespace quelt_bench
