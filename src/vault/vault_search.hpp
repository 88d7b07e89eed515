// Full-text queries over the vault and its size. Three characters or more go through the trigram
// index as one literal phrase, best BM25 score first; shorter queries match the row texts, newest
// first. Snippets reach the web view as HTML, so the transcript text in them is escaped and only
// the <b>…</b> marks stay markup.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "agy/data.hpp"
#include "sessions/session_view.hpp"
#include "vault/vault_state.hpp"

namespace quelt_lib::vault {

inline constexpr const char* kUnknownSessionTitle = "（未知会话）";
inline constexpr int64_t kVaultSearchLimit = 80;

struct VaultHit {
  std::string projectPath;
  std::string sessionId;
  std::string title;
  std::string role;
  int64_t tsMs = 0;
  std::string snippet;  // HTML: escaped text with <b>…</b> around matches
  int64_t mtime = 0;
  bool resumable = false;
};

inline constexpr const char* kVaultSearchTimedOut = "搜索超时，请换用更短或更具体的关键词";
inline constexpr std::chrono::milliseconds kVaultSearchDeadline{10000};

// Searches and counts read through a connection of their own (see VaultConnection): none of them
// waits behind another or behind the indexing writer.

// Never fails: no connection, a blank query or a statement that cannot run gives fewer or no hits.
// Common queries match most rows; the best `limit` are found without ranking them all.
std::vector<VaultHit> search_vault_fts(VaultConnection& vault, const std::optional<std::string>& project,
                                       std::string_view query, int64_t limit);

// The same answer from the one statement that ranks every match before the limit applies: what
// search_vault_fts falls back to when it cannot tell an order by itself, and its reference.
std::vector<VaultHit> search_vault_fts_by_statement(VaultConnection& vault, const std::optional<std::string>& project,
                                                    std::string_view query, int64_t limit);

// The `vault_search` answer: search_vault_fts, but a query longer than the search limit of
// sessions::search_query_too_long is refused, and a search still running at the deadline stops
// and fails.
core::Result<std::vector<VaultHit>> vault_search(VaultConnection& vault, const std::optional<std::string>& project,
                                                 std::string_view query, int64_t limit,
                                                 std::chrono::milliseconds deadline = kVaultSearchDeadline);

using sessions::is_agy_cli_path;

// [vault_files rows, vault_fts rows]; a count that fails is 0.
std::pair<int64_t, int64_t> vault_stats(VaultConnection& vault);

// The objects of the `vault_search` reply, keys in field order.
core::json::ordered_json vault_hits_json(const std::vector<VaultHit>& hits);

}  // namespace quelt_lib::vault
