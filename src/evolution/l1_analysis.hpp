// L1, the rule-based level of evolution: baseline versions of the assets found in the controlled
// folders, and proposals for the learned-rules file mined from the newest review episodes whose
// rejections or failures repeat. Nothing reaches the project until a person applies a proposal.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "evolution/asset_store.hpp"
#include "state/app_state.hpp"

namespace quelt_lib::evolution {

inline constexpr const char* kLearnedRulesAsset = ".quelt/rules/rsi-learned.md";
inline constexpr const char* kLearnedRulesHeading = "# 项目自学习改进规则（由 L1 原生 RSI 沉淀，经人工审核生效）";
inline constexpr const char* kBaselineNote = "自动基线快照";
inline constexpr const char* kEpisodesReadFailed = "读取项目经验轨迹失败：";
inline constexpr const char* kProposalSaveFailed = "保存进化候选失败：";
inline constexpr const char* kProposalNotFound = "未在本项目找到该进化候选，拒绝操作。";
inline constexpr const char* kProposalStatusUpdateFailed = "更新提案状态失败：";
inline constexpr const char* kProposalGone = "提案不存在或已处理。";
inline constexpr size_t kRecentEpisodes = 300;
inline constexpr size_t kClusterKeyChars = 48;

struct EpisodeTrace {
  std::string id;
  std::string stage;
  std::string feedback;
  std::optional<std::string> human_verdict;
  std::optional<std::string> reason;
};

// A stage in which a delivery ended without its result: failed, paused or interrupted.
bool is_failure_stage(std::string_view stage);

// The ids of a stored `evidence_ids` text; nullopt when it is not a JSON array of strings.
std::optional<std::vector<std::string>> parse_evidence_ids(std::string_view stored);

// skill, agent, workflow or rule, by the folder names in the path.
std::string asset_kind_of(std::string_view relPath);

// A baseline version of every new or changed asset: the count recorded, or the first store error.
core::Result<size_t> discover_evolution_assets(const std::filesystem::path& folder, std::string_view key,
                                               core::sqlite::Db& db);
// The regular .md and .txt files of at most kMaxAssetBytes under `dir`, links skipped, appended as
// paths relative to the project folder with "/" separators.
void collect_asset_files(const std::filesystem::path& dir, const std::filesystem::path& folder,
                         std::vector<std::string>& out);

// The newest kRecentEpisodes episodes of the project, newest first.
core::Result<std::vector<EpisodeTrace>> load_recent_episodes(core::sqlite::Db& reviews, std::string_view key);

// The first non-blank line, its white-space runs made one blank, cut to kClusterKeyChars.
std::string derive_cluster_key(std::string_view text);

// The learned-rules text with one block added after `current` (its trailing white space dropped),
// or after the heading when `current` is blank.
std::string learned_rules_with_block(std::string_view current, std::string_view clusterKey,
                                     std::string_view triggerText, const std::vector<std::string>& evidenceIds);
std::string trigger_text(std::string_view triggerKind, size_t evidenceCount);

// The number of proposals this run created.
core::Result<size_t> evolution_analyze(AppState& state, std::string_view projectPath);
core::Result<AssetVersion> evolution_apply_proposal(AppState& state, std::string_view projectPath,
                                                    std::string_view proposalId);
core::Status evolution_dismiss_proposal(AppState& state, std::string_view projectPath, std::string_view proposalId);

}  // namespace quelt_lib::evolution
