// One reader of a project's code index, as a server or a pool entry holds it: the read-only
// database connection and the in-memory index of definition names behind search_symbols. One
// caller at a time; a pool keeps one per entry behind its own lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "index/index_queries.hpp"

namespace quelt_lib::index {

class SymbolNameIndex;

struct IndexConnection {
  // The project's index at index_db_path(projectRoot), or the file at dbPath, opened with
  // open_index_db_readonly; fails when it is missing or unreadable.
  static core::Result<IndexConnection> open_project(std::string_view projectRoot);
  static core::Result<IndexConnection> open(const std::filesystem::path& dbPath);

  explicit IndexConnection(core::sqlite::Db db);
  IndexConnection(IndexConnection&&) noexcept;
  IndexConnection& operator=(IndexConnection&&) noexcept;
  ~IndexConnection();

  core::sqlite::Db& db() { return db_; }

  // The rows of search_symbols_query for the same arguments, in its order, from the name index;
  // the index is built at the first call and again after the database changed.
  core::Result<std::vector<SymbolHit>> search_symbols(const std::string& query, const std::optional<std::string>& kind,
                                                      uint32_t limit);

 private:
  core::sqlite::Db db_;
  std::unique_ptr<SymbolNameIndex> names_;
};

}  // namespace quelt_lib::index
