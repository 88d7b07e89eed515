// The evolution store (evolution.sqlite in the app data folder) and the one write path of asset
// files: every change of a project's rule, skill, agent or workflow file is checked against the
// red line, backed up when the file holds a state no version records, replaced atomically, checked
// by its SHA-256 and recorded as a version, so that any state can be restored.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "state/app_state.hpp"

namespace quelt_lib::evolution {

inline constexpr const char* kEvolutionDirFailed = "无法创建进化数据目录：";
inline constexpr const char* kEvolutionOpenFailed = "无法打开进化数据库：";
inline constexpr const char* kEvolutionSchemaFailed = "初始化进化数据库失败：";
inline constexpr const char* kVersionInsertFailed = "写入资产版本记录失败：";
inline constexpr const char* kOriginalReadFailed = "读取原资产失败：";
inline constexpr const char* kAssetDirFailed = "无法创建资产目录：";
inline constexpr const char* kRenameFailed = "原子更新资产文件失败：";
inline constexpr const char* kReadBackFailed = "校验落盘资产失败：";
inline constexpr const char* kWrittenHashMismatch = "资产写入后 SHA-256 校验不一致。";
inline constexpr const char* kVersionNotInProject = "未在本项目找到指定资产版本，拒绝跨项目回滚。";
inline constexpr const char* kStoredHashMismatch = "历史快照 SHA-256 校验失败，已中止回滚。";
inline constexpr const char* kRollbackHashMismatch = "回滚落盘后 SHA-256 不一致。";
inline constexpr const char* kAssetReadFailed = "读取资产文件失败：";
inline constexpr const char* kSnapshotNote = "变更前自动备份";
inline constexpr const char* kRollbackNotePrefix = "一键回滚至 ";
inline constexpr const char* kPromoteDefaultNote = "L2 对比评测人工确认升级";
inline constexpr int kEvolutionBusyTimeoutMs = 2000;
// An asset is read whole: far more than the red line lets a write hold, so that a file near the
// limit still reads, while a huge one fails instead of filling memory.
inline constexpr size_t kAssetReadLimit = 1 << 20;

inline constexpr const char* kEvolutionSchema =
    "PRAGMA foreign_keys = ON;"
    "CREATE TABLE IF NOT EXISTS asset_versions ("
    " project_key TEXT NOT NULL, version_id TEXT NOT NULL, asset_kind TEXT NOT NULL, rel_path TEXT NOT NULL,"
    " parent_version TEXT, sha256 TEXT NOT NULL, content TEXT NOT NULL, note TEXT NOT NULL, source TEXT NOT NULL,"
    " created_at INTEGER NOT NULL DEFAULT (unixepoch()), PRIMARY KEY (project_key, version_id));"
    "CREATE INDEX IF NOT EXISTS idx_asset_versions_proj_path ON asset_versions (project_key, rel_path, created_at DESC);"
    "CREATE TABLE IF NOT EXISTS rsi_proposals ("
    " project_key TEXT NOT NULL, id TEXT NOT NULL, trigger_kind TEXT NOT NULL, cluster_key TEXT NOT NULL,"
    " evidence_count INTEGER NOT NULL, evidence_ids TEXT NOT NULL, target_asset TEXT NOT NULL,"
    " asset_kind TEXT NOT NULL, title TEXT NOT NULL, root_cause TEXT NOT NULL, proposed_content TEXT NOT NULL,"
    " diff_preview TEXT NOT NULL,"
    " status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending','applied','dismissed')),"
    " applied_version_id TEXT, created_at INTEGER NOT NULL DEFAULT (unixepoch()),"
    " PRIMARY KEY (project_key, id));";

struct AssetVersion {
  std::string versionId;
  std::string assetKind;
  std::string relPath;
  std::optional<std::string> parentVersion;
  std::string sha256;
  std::string note;
  std::string source;
  int64_t createdAt = 0;
};
core::json::ordered_json asset_version_json(const AssetVersion& version);

// A registered project as evolution keys it.
struct EvolutionProject {
  std::filesystem::path folder;  // canonical
  std::string key;               // the same as the review store's key
};
// The project registered exactly as `projectPath` (byte for byte, before canonicalisation).
core::Result<EvolutionProject> evolution_project_key(AppState& state, std::string_view projectPath);

std::filesystem::path evolution_store_path();
// A connection of its own per command; folder, file and tables created when missing.
core::Result<core::sqlite::Db> open_evolution_store();

struct LatestVersion {
  std::string versionId;
  std::string sha256;
};
core::Result<std::optional<LatestVersion>> latest_asset_version(core::sqlite::Db& db, std::string_view key,
                                                                std::string_view relPath);

core::Result<AssetVersion> record_asset_version(core::sqlite::Db& db, std::string_view key, std::string_view kind,
                                                std::string_view relPath,
                                                const std::optional<std::string>& parent, std::string_view content,
                                                std::string_view note, std::string_view source);

// The SHA-256 of the file as read back after a temp-file-and-rename replacement.
core::Result<std::string> replace_asset_file(const std::filesystem::path& folder, std::string_view relPath,
                                             std::string_view content);

// Two writers of one asset would each take the same latest version as parent and fork the chain:
// every writer of a path's versions holds this for the path while it reads and records.
std::unique_lock<std::mutex> lock_asset_path(std::string_view key, std::string_view relPath);

// The only way evolution changes asset files.
core::Result<AssetVersion> write_asset_version(const std::filesystem::path& folder, core::sqlite::Db& db,
                                               std::string_view key, std::string_view kind,
                                               std::string_view relPath, std::string_view content,
                                               std::string_view note, std::string_view source);
// The same for a caller that already holds lock_asset_path for the normalised path, because what
// it writes is computed from the file as it is now.
core::Result<AssetVersion> write_asset_version_locked(const std::filesystem::path& folder, core::sqlite::Db& db,
                                                      std::string_view key, std::string_view kind,
                                                      std::string_view relPath, std::string_view content,
                                                      std::string_view note, std::string_view source);

// The current text of an asset, "" when there is none. Only a regular file is read, opened
// without following a link or waiting on a FIFO, and at most kAssetReadLimit bytes.
core::Result<std::string> read_asset_text(const std::filesystem::path& folder, std::string_view assetPath);

// Lines split at "\n", a "\r" before it dropped; no line after a final "\n", none for "".
std::vector<std::string_view> text_lines(std::string_view text);

// The header lines, then every line after the common leading ones: old ones with "-", new ones
// with "+". No hunks, no context, no matching of common trailing lines.
std::string diff_preview(std::string_view assetPath, std::string_view oldText, std::string_view newText);

core::Result<AssetVersion> evolution_rollback_version(AppState& state, std::string_view projectPath,
                                                      std::string_view versionId);
core::Result<AssetVersion> evolution_l2_promote(AppState& state, std::string_view projectPath,
                                                std::string_view targetAsset, std::string_view proposedContent,
                                                std::string_view note);

}  // namespace quelt_lib::evolution
