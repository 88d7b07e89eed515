// The Markdown anchor check of a document with 500 `path::symbol` spans that all name one 2 MiB
// source file, against one parse of that file with the tag parser, in one run: each file is read
// and parsed once per check, so the check should cost about one parse.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "engineering/markdown_anchors.hpp"
#include "index/tags.hpp"
#include "rounds.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = quelt_lib::core::json;
using Clock = std::chrono::steady_clock;

// Times a Markdown anchor check against a plain read and parse of the source file it refers to,
// and prints the ratio. make_project writes the source and the document into a temporary folder,
// and main wraps each side in a lambda that returns its seconds for run_pairs. Both lambdas stop
// the clock before they test the result, and end the program if it is wrong, so a failed run gives
// no figure.
constexpr size_t kSourceBytes = 2000000;
constexpr int kSpans = 500;
constexpr int kRounds = 7;
constexpr double kGoal = 1.5;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The stream is a temporary, closed at the end of the statement, so the file is complete before
// anything reads it.
void write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

fs::path make_project() {
  char tmpl[] = "/tmp/quelt-bench-anchors-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  const fs::path root = fs::canonical(tmpl);
  std::string source;
  // A function takes at most 76 bytes here, so stopping 200 short keeps the file under
  // kSourceBytes, and so under the 2097152-byte read limit in main.
  for (int i = 0; source.size() < kSourceBytes - 200; ++i) {
    source += "pub fn function_" + std::to_string(i) + "(value: u32) -> u32 {\n    value.wrapping_add(" +
              std::to_string(i) + ")\n}\n\n";
  }
  write(root / "src" / "big.rs", source);
  std::string doc = "# Notes\n\n";
  // The last span names function_3493, well within the roughly 26,600 functions written, so each
  // span has a symbol to find.
  for (int i = 0; i < kSpans; ++i) doc += "- `src/big.rs::function_" + std::to_string(i * 7) + "`\n";
  write(root / "docs" / "notes.md", doc);
  return root;
}

}  // namespace

int main() {
  const fs::path root = make_project();
  const json::Value arguments = *json::parse(R"({"path":"docs/notes.md"})");

  auto check = [&] {
    const auto start = Clock::now();
    auto result = quelt_lib::engineering::check_markdown_anchors(root.string(), arguments);
    const double took = seconds_since(start);
    // The error test comes first, as the result can only be read when there is one. The count
    // covers the 500 spans, the status just the first.
    if (!result || (*result)["checks"].size() != static_cast<size_t>(kSpans) ||
        (*result)["checks"][0]["status"] != "ok") {
      std::fprintf(stderr, "the check did not confirm the spans\n");
      std::exit(1);
    }
    return took;
  };
  // The baseline includes reading the file and building a new TagContext, not the parse alone.
  auto parse_once = [&] {
    const auto start = Clock::now();
    auto read = quelt_lib::core::read_file_limited(root / "src" / "big.rs", 2097152);
    quelt_lib::index::TagContext context;
    auto parsed = quelt_lib::index::parse_file_tags(context, "rs", read->bytes);
    const double took = seconds_since(start);
    if (!parsed || parsed->symbols.empty()) {
      std::fprintf(stderr, "the file did not parse\n");
      std::exit(1);
    }
    return took;
  };

  std::printf("engineering_check_markdown: %d spans naming one %zu-byte source file\n", kSpans,
              static_cast<size_t>(fs::file_size(root / "src" / "big.rs")));
  // The order of the arguments matters: the check fills pairs.ours and the parse pairs.baseline.
  const quelt_bench::Pairs pairs = quelt_bench::run_pairs(kRounds, check, parse_once);
  std::printf("  check %.3f s, one parse %.3f s (medians)\n", quelt_bench::median_of(pairs.ours),
              quelt_bench::median_of(pairs.baseline));
  quelt_bench::print_ratio("markdown_check_vs_one_parse", pairs, kGoal, quelt_bench::Better::Lower);
  fs::remove_all(root);
  return 0;
}
