/*
 * Removes a project's transcript rows by binding its path into one DELETE per table.
 */
#include "vault/purge.hpp"

namespace quelt_lib::vault {

void delete_project_transcripts(core::sqlite::Db& db, std::string_view projectPath) {
  for (const char* sql : {"DELETE FROM vault_fts WHERE project = ?1", "DELETE FROM vault_sessions WHERE project = ?1",
                          "DELETE FROM vault_files WHERE project = ?1"}) {
    core::Result<core::sqlite::Stmt> stmt = db.prepare(sql);
    // A failed prepare skips only this table; the deletes after it still run.
    if (!stmt) continue;
    stmt->bind(1, projectPath);
    (void)stmt->run();
  }
}

}  // namespace quelt_lib::vault
