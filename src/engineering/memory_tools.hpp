// The three engineering tools of the `quelt-index` server: confirmed lessons and matching session
// excerpts, lesson proposals from review episodes, and the Markdown anchor check. They only read,
// through connections of their own per call, so they answer in the server process and in the
// desktop's pool alike, with or without a code index.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/sqlite.hpp"
#include "engineering/lesson_candidates.hpp"
#include "index/index_tools.hpp"
#include "vault/vault_search.hpp"
#include "vault/vault_state.hpp"

namespace quelt_lib::engineering {

inline constexpr const char* kQueryLength = "请输入 1 至 128 字的检索词";
inline constexpr const char* kLearnedRulesPath = ".quelt/rules/rsi-learned.md";

index::EngineeringAnswer handle_engineering_tool(std::string_view name, const core::json::Value& arguments,
                                                 const std::string& projectRoot);

// <app data>/vault.db opened read-only (nothing created, no pragma); no connection when that fails.
std::shared_ptr<vault::VaultConnection> open_vault_readonly();
// Stable, larger tsMs first.
void sort_hits_newest_first(std::vector<vault::VaultHit>& hits);
// At most 20 lessons of the key holding `query` (case-sensitive), newest first.
std::vector<std::string> confirmed_lessons(vault::VaultConnection& vault, const std::string& memoryKey,
                                           const std::string& query);
// At most 10 cleaned, red-line checked lessons of the key's 120 newest episodes matching `query`.
std::vector<LessonCandidate> episode_lesson_candidates(core::sqlite::Db* review, const std::string& reviewKey,
                                                       const std::string& query,
                                                       const std::vector<std::string>& confirmed);

// Installs handle_engineering_tool as the router's engineering seam.
void install_engineering_tools();

}  // namespace quelt_lib::engineering
