// The artifact centre's commands besides the refresh: search over artifacts.db, favourites, open
// with snapshots, and the actions on one artifact. Every artifact is named by its row id and the
// Target the page holds; both are checked again against the store and the session index first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "artifacts/brain.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "fsx/clipboard.hpp"
#include "fsx/entries.hpp"

namespace quelt_lib {
struct AppState;
}

namespace quelt_lib::artifacts {

inline constexpr const char* kTargetMoved = "产物来源已变化，请刷新";
inline constexpr const char* kSessionLeft = "会话已不属于已登记项目";
inline constexpr const char* kOwnerChanged = "产物归属已变化";
inline constexpr const char* kRelUnsafe = "产物路径不安全";
inline constexpr const char* kSourceDirInvalid = "来源目录无效";
inline constexpr const char* kPathEncoding = "产物路径编码无效";
inline constexpr const char* kFileDeleted = "原文件已删除，请刷新查看快照";
inline constexpr const char* kPathChanged = "产物路径已变化，请刷新";

struct Target {
  std::string project;
  std::string session;
  std::string source;  // "antigravity" or "antigravity-cli"
  std::string rel;
};
// The four required strings; throws core::json::ReadError.
Target read_target(const core::json::Value& v);

// The canonical path, or nullopt when the file has simply gone (the row stays, with its snapshots).
using ResolvedTarget = std::optional<std::filesystem::path>;

// The target against the session index and the disk alone.
core::Result<ResolvedTarget> resolve_artifact_target(const SessionIndex& index, const Target& target);
// The row first: it must still carry exactly this target.
core::Result<ResolvedTarget> check_artifact_target(core::sqlite::Db& db, const SessionIndex& index, int64_t id,
                                                   const Target& target);

struct SearchFilter {
  std::string query;
  std::string project;  // "" for all
  std::string kind;     // "" for all
  bool scratch = false;
  bool favorites = false;
};
struct ArtifactSearchRow {
  std::string source;
  bool missing = false;
  int64_t id = 0;
  std::string project;
  std::string session;
  std::string rel;
  std::string kind;
  uint64_t updated = 0;
  uint64_t size = 0;
  std::string summary;
  bool favorite = false;
};
core::json::ordered_json to_json(const ArtifactSearchRow& row);

// Newest first, then the higher id; rows whose target no longer resolves are left out.
core::Result<std::vector<ArtifactSearchRow>> artifact_search(AppState& state, const SearchFilter& filter);

core::Status artifact_favorite(AppState& state, int64_t id, const Target& target, bool favorite);

struct ArtifactVersion {
  uint64_t captured = 0;
  std::string body;
};
struct ArtifactOpenResult {
  std::optional<fsx::FilePreview> preview;  // both absent when the file has gone
  std::optional<std::string> path;
  std::vector<ArtifactVersion> versions;    // newest first, at most five
};
core::json::ordered_json to_json(const ArtifactOpenResult& result);
core::Result<ArtifactOpenResult> artifact_open(AppState& state, int64_t id, const Target& target);

enum class ArtifactAction { Reveal, Copy, Reference, Jump };
// The action's name as the page sends it; throws core::json::ReadError for any other text.
ArtifactAction read_artifact_action(const core::json::Value& v);

// "reference" answers the path for the page to paste; the other actions answer nullopt.
core::Result<std::optional<std::string>> artifact_action(AppState& state, int64_t id, const Target& target,
                                                         ArtifactAction action,
                                                         const std::optional<std::string>& shownPath,
                                                         const fsx::ClipboardAttempt& clipboard);

}  // namespace quelt_lib::artifacts
