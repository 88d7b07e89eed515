// Keeps the vault current: lists each project's agy conversations, reads only what was appended
// to each transcript since the last pass, cuts every complete line into searchable rows and
// forgets transcripts that are gone. Nothing here reports to the user: a failed statement leaves
// the vault as it was and the next pass repeats the work.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "agy/data.hpp"
#include "vault/vault_state.hpp"

namespace quelt_lib {
struct AppState;
}

namespace quelt_lib::vault {

using sessions::VaultConversation;

struct VaultRow {
  std::string role;  // "user", "assistant", "tool" or "output"
  std::string text;
  int64_t ts_ms = 0;
};

// Budgets of the callers of vault_index_pass.
inline constexpr uint64_t kLoopPassBudgetMs = 8000;
inline constexpr uint64_t kSearchPassBudgetMs = 1500;
inline constexpr uint64_t kRegistrationPassBudgetMs = 5000;

using sessions::list_agy_conversations;

// The rows of one transcript line (a parsed JSON object), with ts_ms left at 0.
std::vector<VaultRow> vault_rows(const core::json::Value& line);

// Indexes the complete lines from `offset` in one deferred transaction; the new indexed offset or
// the error text. A line without its line feed yet waits for the next pass.
core::Result<uint64_t> index_transcript_file(core::sqlite::Db& db, std::string_view project,
                                             std::string_view session_id, std::string_view title,
                                             const std::filesystem::path& path, uint64_t offset, uint64_t size,
                                             int64_t mtime_ms);

// Deletes the rows of one transcript of one project.
void prune_vault_file(core::sqlite::Db& db, std::string_view project, std::string_view key);

// One pass over the projects, holding the vault's mutex throughout. The budget is checked before
// each project and each conversation; a transcript in hand is never interrupted.
void vault_index_pass(VaultConnection& vault, const std::vector<std::string>& projects, bool merge,
                      uint64_t budget_ms, const core::MonotonicClock& clock);
void vault_index_pass(VaultConnection& vault, const std::vector<std::string>& projects, bool merge,
                      uint64_t budget_ms);

// The body of the indexing thread: a pass over what it is given, then every 60 s after the end of
// the previous pass a pass over the projects and setting read again. Never returns.
[[noreturn]] void vault_index_loop(std::shared_ptr<VaultConnection> vault, std::shared_ptr<AppState> app,
                                   std::vector<std::string> projects, bool merge);

}  // namespace quelt_lib::vault
