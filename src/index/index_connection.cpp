#include "index/index_connection.hpp"

#include "index/index_rpc.hpp"

namespace quelt_lib::index {

// Filled in with the name index; until then the statement answers.
class SymbolNameIndex {};

core::Result<IndexConnection> IndexConnection::open(const std::filesystem::path& dbPath) {
  core::Result<core::sqlite::Db> db = open_index_db_readonly(dbPath);
  if (!db) return core::fail(db.error());
  return IndexConnection(std::move(*db));
}

core::Result<IndexConnection> IndexConnection::open_project(std::string_view projectRoot) {
  return open(index_db_path(projectRoot));
}

IndexConnection::IndexConnection(core::sqlite::Db db) : db_(std::move(db)) {}
IndexConnection::IndexConnection(IndexConnection&&) noexcept = default;
IndexConnection& IndexConnection::operator=(IndexConnection&&) noexcept = default;
IndexConnection::~IndexConnection() = default;

core::Result<std::vector<SymbolHit>> IndexConnection::search_symbols(const std::string& query,
                                                                     const std::optional<std::string>& kind,
                                                                     uint32_t limit) {
  return search_symbols_query(db_, query, kind, limit);
}

}  // namespace quelt_lib::index
