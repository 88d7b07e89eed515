// The status-line route: each redraw of agy's status line, posted by the relay, refreshes the
// account's quota cache, the session's agent state as far as the status line knows it, the
// account-switch identity check, and the `session-status` report with its notification.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "state/state_registry.hpp"
#include "core/json.hpp"
#include "core/http_server.hpp"
#include "hooks/quota_cache.hpp"
#include "hooks/session_status.hpp"

namespace quelt_lib::hooks {

// The (tab id, generation) pairs whose status line was seen; emptied when it passes 2048.
using SeenStatusLines = std::set<std::pair<std::string, uint64_t>>;

// Answers 200 with an empty body at once, then does the work; runs on the server's thread, and
// hands the report (and the transcript read it needs) to `reports`.
void handle_status_line(StateRegistry& registry, core::http::Exchange& request, SeenStatusLines& seen,
                        ReportQueue& reports);

// Builds the quota from the status line (and the cache, when it belongs to the same account) and
// replaces quota-cache.json. Nothing, and the file untouched, when the status line carries no
// quota, plan or e-mail. A failed write is ignored.
std::optional<AccountQuota> write_quota_cache(const core::json::Value& payload, const std::string& email);

// Copies the quota into `lastQuota` of the vault index entry with this e-mail (ASCII case
// ignored), with the plan the status line reported ("" when none), under the index lock. An index
// that cannot be read, or has no such entry, is left alone.
void refresh_vault_quota(const std::filesystem::path& indexPath, const std::string& email, const AccountQuota& quota,
                         const std::string& reportedPlan);

}  // namespace quelt_lib::hooks
