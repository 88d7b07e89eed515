/*
 * Fetches one block of the full-text index's own data table as raw bytes.
 */
#include "vault/detail/search_in_parts.hpp"

namespace quelt_lib::vault::detail {
namespace {

constexpr const char* kIndexStamp = "SELECT block FROM vault_fts_data WHERE id = 10";

}  // namespace

std::optional<std::string> index_stamp(Db& db) {
  auto stmt = db.prepare(kIndexStamp);
  if (!stmt) return std::nullopt;
  auto step = stmt->step();
  // A failed step, a missing row and a non-blob value all give nullopt.
  if (!step || *step != Step::Row || stmt->column_type(0) != ColumnType::Blob) return std::nullopt;
  return stmt->column_blob(0);
}

}  // namespace quelt_lib::vault::detail
