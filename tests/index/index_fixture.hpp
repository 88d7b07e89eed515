// A small index database written row by row, so that each tool's ranking, limits and grouping
// can be checked against rows chosen for it; opened again read-only as the server opens it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "core/sqlite.hpp"
#include "index/index_db.hpp"
#include "index/index_rpc.hpp"
#include "support/temp_home.hpp"

namespace quelt_test {

// Gives tests an index database filled one row at a time, plus helpers that put real source files
// on disk. IndexFixture keeps a writable connection to index.db in its own temporary folder, and
// each row helper builds an INSERT that goes through exec. Helpers that need a file id ask file(),
// which adds the files row on first use, so symbols, imports and inherits can be written in any
// order. reader() opens a second, read-only connection to the same path while the writer stays
// open.
inline void write_source(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A small TypeScript project for the scanner: a class with a method, a function, an importer that
// extends the class and calls the function, and a caller that imports nothing.
inline void write_shape_project(const std::filesystem::path& project) {
  write_source(project / "src/shape.ts",
               "export class Shape {\n  area(): number { return 0; }\n}\nexport function makeShape(): Shape {\n"
               "  return new Shape();\n}\n");
  write_source(project / "src/circle.ts",
               "import { Shape, makeShape } from './shape';\n// TODO round things\nexport class Circle extends Shape {}\n"
               "export function build() {\n  return makeShape();\n}\n");
  write_source(project / "other.ts", "function use() { makeShape(); }\n");
}

class IndexFixture {
 public:
  IndexFixture() {
    auto db = quelt_lib::index::open_index_db(path());
    EXPECT_TRUE(db) << db.error();
    writer_.emplace(std::move(*db));
  }
  std::filesystem::path path() const { return dir_ / "index.db"; }
  const std::filesystem::path& root() const { return dir_.path(); }

  void exec(const std::string& sql) {
    quelt_lib::core::Status s = writer_->exec(sql);
    // A fatal failure returns from exec only, so the calling helper and the test carry on after
    // it.
    ASSERT_TRUE(s) << s.error() << "\n" << sql;
  }
  // Ids come from the size of the map, so the first path gets 1 and the second 2, and asking again
  // for a known path returns its old id without an insert. A files row added directly through exec
  // is not in the map and could collide with a later id. The language is 'rust' whatever the
  // extension.
  int64_t file(const std::string& rel) {
    auto it = files_.find(rel);
    if (it != files_.end()) return it->second;
    const int64_t id = static_cast<int64_t>(files_.size()) + 1;
    exec("INSERT INTO files (id, rel_path, mtime_ms, lang) VALUES (" + std::to_string(id) + ", " + quote(rel) +
         ", 0, 'rust')");
    files_[rel] = id;
    return id;
  }
  void def(const std::string& rel, const std::string& name, const std::string& kind, int line, int end,
           const std::string& signature = "") {
    row(rel, name, kind, 1, line, end, signature);
  }
  // A reference is a symbols row with is_def 0 that starts and ends on the same line. Its
  // signature is made from the name, so foo gets "sig foo".
  void ref(const std::string& rel, const std::string& name, int line, const std::string& kind = "call") {
    row(rel, name, kind, 0, line, line, "sig " + name);
  }
  void import(const std::string& rel, const std::string& module, const std::string& resolved = "") {
    const int64_t from = file(rel);
    // An empty resolved path becomes SQL NULL, unquoted. Otherwise file() may insert the target's
    // row here, after the importer has already taken its id.
    const std::string to = resolved.empty() ? "NULL" : std::to_string(file(resolved));
    exec("INSERT INTO imports (file_id, module, resolved_file_id) VALUES (" + std::to_string(from) + ", " +
         quote(module) + ", " + to + ")");
  }
  void inherit(const std::string& rel, const std::string& child, const std::string& parent) {
    exec("INSERT INTO inherits (file_id, child, parent) VALUES (" + std::to_string(file(rel)) + ", " + quote(child) +
         ", " + quote(parent) + ")");
  }
  // The fts table holds the path as text, not an id, so this adds no files row.
  void line(const std::string& rel, int n, const std::string& content) {
    exec("INSERT INTO fts (content, file, line) VALUES (" + quote(content) + ", " + quote(rel) + ", " +
         std::to_string(n) + ")");
  }

  quelt_lib::core::sqlite::Db reader() {
    auto db = quelt_lib::index::open_index_db_readonly(path());
    EXPECT_TRUE(db) << db.error();
    return std::move(*db);
  }

  static std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
      // Doubling the quote is how SQL escapes it inside a literal: it's becomes 'it''s'.
      if (c == '\'') out += "'";
      out += c;
    }
    return out + "'";
  }

 private:
  void row(const std::string& rel, const std::string& name, const std::string& kind, int is_def, int line, int end,
           const std::string& signature) {
    exec("INSERT INTO symbols (file_id, name, kind, is_def, start_line, end_line, signature) VALUES (" +
         std::to_string(file(rel)) + ", " + quote(name) + ", " + quote(kind) + ", " + std::to_string(is_def) + ", " +
         std::to_string(line) + ", " + std::to_string(end) + ", " + quote(signature) + ")");
  }

  TempDir dir_;
  std::optional<quelt_lib::core::sqlite::Db> writer_;
  std::map<std::string, int64_t> files_;
};

}  // namespace quelt_test
