// The stdio JSON-RPC line loop with the index server's dispatcher, on a small index scanned once
// per process: every answer must be one JSON line with its keys in byte order, and never more
// answers than lines.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/json_rpc.hpp"
#include "index/index_connection.hpp"
#include "index/index_rpc.hpp"
#include "index/scan.hpp"
#include "index/tags.hpp"
#include "fuzz_support.hpp"

namespace quelt_fuzz {

namespace {

namespace fs = std::filesystem;
namespace json = quelt_lib::core::json;
namespace index = quelt_lib::index;

// The connection is optional because the struct exists before there is an index to open; once
// fixed_index() returns, it is set.
struct FixedIndex {
  std::string root;
  std::optional<index::IndexConnection> connection;
};

// The stream is a temporary, closed at the end of its statement, so the text is on disk before the
// scan reads it. An existing file is truncated.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The static initialiser runs on the first call only, and later calls return the same object. It
// is never deleted, so the reference stays valid and no destructor closes the connection at exit.
FixedIndex& fixed_index() {
  static FixedIndex* fixed = [] {
    auto* f = new FixedIndex;
    const fs::path root = scratch_root() / "project";
    f->root = root.string();
    write_file(root / "src/shape.ts",
               "export class Shape {\n  area(): number { return 0; }\n}\n"
               "export function makeShape(): Shape {\n  return new Shape();\n}\n");
    // This source imports from and calls into shape.ts, so the project has references that cross
    // files as well as ones within a file.
    write_file(root / "src/circle.ts",
               "import { Shape, makeShape } from './shape';\n// TODO round things\n"
               "export class Circle extends Shape {}\nexport function build() {\n  return makeShape();\n}\n");
    write_file(root / "lib/util.py", "import os\n\nclass Base:\n    pass\n\nclass Child(Base):\n    def run(self):\n"
                                     "        return helper()\n\ndef helper():\n    return os.getcwd()\n");
    write_file(root / "main.go", "package main\n\nfunc main() { greet(\"x\") }\n\nfunc greet(name string) {}\n");
    write_file(root / "README.md", "# notes\nsee src/shape.ts\n");
    index::TagContext context;
    // The scan has to come before open_project, since the connection is meant to serve what the
    // scan stored for this root.
    auto counts = index::scan_project_files(context, f->root, true, 1);
    if (!counts) property_failed("the fixed index cannot be scanned", counts.error());
    auto opened = index::IndexConnection::open_project(f->root);
    if (!opened) property_failed("the fixed index cannot be opened", opened.error());
    f->connection.emplace(std::move(*opened));
    return f;
  }();
  return *fixed;
}

}  // namespace

int json_rpc_entry(const uint8_t* data, size_t size) {
  FixedIndex& fixed = fixed_index();
  InputReader in(data, size);
  // Odd: a small line limit, so that the loop's long-line path is reached too.
  const size_t maxLine = (in.take_byte() & 1) ? 512 : quelt_lib::core::json_rpc::kDefaultMaxLine;
  // A mutable copy, because fmemopen takes a non-const buffer. It must outlive the source stream,
  // which reads straight from it.
  std::string input(in.rest());
  // fmemopen may refuse a size of zero, which would be reported below as a missing stream.
  if (input.empty()) return 0;

  std::FILE* source = fmemopen(input.data(), input.size(), "r");
  char* written = nullptr;
  size_t writtenSize = 0;
  std::FILE* sink = open_memstream(&written, &writtenSize);
  if (source == nullptr || sink == nullptr) property_failed("no memory streams");
  quelt_lib::core::json_rpc::serve_lines(
      source, sink,
      [&](const json::Value& message) -> std::optional<std::string> {
        std::optional<json::ordered_json> reply =
            index::dispatch_index_rpc(message, &*fixed.connection, fixed.root);
        // No reply means no answer for this message, which is why the check further down allows
        // fewer answers than lines.
        if (!reply) return std::nullopt;
        std::string line = json::to_compact(*reply);
        // Key order is checked only here, on each dispatched reply. The walk over the output below
        // checks line framing and object shape.
        auto back = json::parse(line);
        if (!back.ok() || !keys_in_order(*back)) property_failed("an answer with keys out of order", line);
        return line;
      },
      maxLine);
  std::fclose(source);
  // Closing the sink flushes it and settles written and writtenSize, so the copy must come after
  // this. The buffer then belongs to the caller and is released with free.
  std::fclose(sink);
  const std::string out(written, writtenSize);
  std::free(written);

  if (count_lines(out) > count_lines(input)) property_failed("more answers than lines");
  std::string_view rest = out;
  while (!rest.empty()) {
    // For "{}\n{}\n" end is 2, the first two bytes are parsed, and three are dropped to reach the
    // second answer. A blank line fails too, as empty text is not JSON.
    const size_t end = rest.find('\n');
    if (end == std::string_view::npos) property_failed("an answer without its line break");
    auto parsed = json::parse(rest.substr(0, end));
    if (!parsed.ok() || !parsed->is_object()) property_failed("an answer that is not one JSON object", parsed.ok() ? "" : parsed.error());
    rest.remove_prefix(end + 1);
  }
  return 0;
}

}  // namespace quelt_fuzz
