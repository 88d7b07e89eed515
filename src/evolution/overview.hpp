// What the evolution page shows of one project: counts and pass rate of the newest episodes, the
// newest proposals and versions, an alert that proposes rolling back the latest applied change
// when outcomes got worse after it, and the sidecar's status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "evolution/l1_analysis.hpp"
#include "state/app_state.hpp"

namespace quelt_lib::evolution {

struct EvolutionMetrics {
  uint64_t totalEpisodes = 0;
  uint64_t approvedCount = 0;
  uint64_t rejectedCount = 0;
  uint64_t failedCount = 0;
  std::optional<int64_t> passRateTenths;  // approved / (approved + rejected)
};
EvolutionMetrics count_metrics(const std::vector<EpisodeTrace>& episodes);

struct EpisodeOutcome {
  std::string stage;
  std::optional<std::string> human_verdict;
  int64_t created_at = 0;
};

struct LatestAssetChange {
  std::string versionId;
  std::string relPath;
  std::optional<std::string> parentVersion;
  std::string source;
  int64_t createdAt = 0;
};

struct DegradationAlert {
  std::string latestVersionId;
  std::string rollbackTargetId;
  std::string relPath;
  std::optional<int64_t> baselineTenths;
  std::optional<int64_t> recentTenths;
  uint64_t consecutiveBad = 0;
  std::string reason;
};
core::json::ordered_json degradation_alert_json(const DegradationAlert& alert);

// Every episode of the project, oldest first; unreadable rows left out.
std::vector<EpisodeOutcome> load_episode_timeline(core::sqlite::Db& reviews, std::string_view key);
bool is_bad_outcome(const EpisodeOutcome& outcome);
uint64_t count_trailing_bad(const std::vector<EpisodeOutcome>& outcomes);
// Tenths of a percent; none when nothing was decided.
std::optional<int64_t> outcome_pass_rate(const std::vector<EpisodeOutcome>& outcomes);

// The alert that the latest change and the timeline raise, if any.
std::optional<DegradationAlert> degradation_alert(const LatestAssetChange& latest,
                                                  const std::vector<EpisodeOutcome>& timeline);

// The EvolutionOverview.
core::Result<core::json::ordered_json> evolution_metrics(AppState& state, std::string_view projectPath);

}  // namespace quelt_lib::evolution
