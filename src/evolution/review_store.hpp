// The review store (review.sqlite in the app data folder): one episode and its card for every
// delivery task that ends and every piece of session feedback, keyed by the project's key. Every
// text stored passes the review text rules first; every writer and reader uses this schema.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "state/app_state.hpp"

namespace quelt_lib::evolution {

inline constexpr const char* kProjectNotRegistered = "项目未登记或已移除";
inline constexpr const char* kProjectPathUnrecognised = "项目路径格式无法识别";
inline constexpr const char* kProjectRemoved = "项目已移除";
inline constexpr const char* kReviewTextTooLong = "审核文本最多 2000 字";
inline constexpr const char* kReviewDirFailed = "无法创建审核目录";
inline constexpr const char* kReviewStoreFailed = "审核数据库读写失败";
inline constexpr const char* kEvidenceEncodingFailed = "审核证据编码失败";
inline constexpr const char* kRedacted = "[已脱敏]";
inline constexpr const char* kGoalTooLong = "[目标过长，请查看原任务]";
inline constexpr size_t kReviewTextLimit = 2000;
inline constexpr int kReviewBusyTimeoutMs = 2000;

inline constexpr const char* kReviewSchema =
    "PRAGMA foreign_keys=ON;"
    "CREATE TABLE IF NOT EXISTS episodes("
    "project_key TEXT NOT NULL, id TEXT NOT NULL, source TEXT NOT NULL, task_id TEXT, session_id TEXT,"
    " stage TEXT NOT NULL, feedback TEXT NOT NULL,"
    " human_verdict TEXT CHECK(human_verdict IN ('approved','rejected')), reason TEXT,"
    " created_at INTEGER NOT NULL DEFAULT (unixepoch()), decided_at INTEGER,"
    " PRIMARY KEY(project_key, id));"
    "CREATE TABLE IF NOT EXISTS review_cards("
    "project_key TEXT NOT NULL, id TEXT NOT NULL, title TEXT NOT NULL, summary TEXT NOT NULL,"
    " evidence TEXT NOT NULL, PRIMARY KEY(project_key, id),"
    " FOREIGN KEY(project_key, id) REFERENCES episodes(project_key, id));";

struct ReviewCard {
  std::string id;
  std::string title;
  std::string summary;
  std::string status = "pending";  // not stored
  std::vector<std::string> evidence;
  std::optional<std::string> sessionId;
  std::optional<std::string> revisionTask;  // not stored
};

// (task id, the task's final stage): present for a delivery episode, absent for session feedback.
using DeliveryOrigin = std::pair<std::string, std::string>;

// True when `path` equals a registered project's path byte for byte; the configuration lock is
// held for the comparison alone.
bool project_registered(AppState& state, std::string_view path);

// Lower-case hex SHA-256 of the canonical path of the project registered exactly as `projectPath`.
core::Result<std::string> review_project_key(AppState& state, std::string_view projectPath);
// The key of an already canonical path, for a reader without the configuration (the index server):
// kProjectPathUnrecognised when the path is not UTF-8.
core::Result<std::string> review_key_of_canonical(const std::filesystem::path& canonical);

// The whole trimmed text, or the whole text replaced by kRedacted: never cut or edited in part.
core::Result<std::string> redact_review_text(std::string_view text);
inline std::string goal_too_long_text() { return kGoalTooLong; }

// The id has a session id's form and the agy CLI recorded that conversation for the project.
bool is_known_session_id(std::string_view projectPath, std::string_view sessionId);

std::filesystem::path review_store_path();
// A connection of its own per operation; the folder, file and tables are created when missing.
core::Result<core::sqlite::Db> open_review_store();
// Read and write, but neither the file nor the tables are created: an agent's tool that only reads
// must never make the store. nullopt when the file is missing or does not open.
std::optional<core::sqlite::Db> open_existing_review_store();

// The episode and its card in one transaction: never one without the other.
core::Status record_review_episode(core::sqlite::Db& db, std::string_view projectKey, const ReviewCard& card,
                                   const std::optional<DeliveryOrigin>& origin);

inline constexpr const char* kTaskNotFinished = "任务尚未结束";

// What the card of a finished delivery task is made of.
struct DeliveryCardInput {
  std::string taskId;
  std::string stage;  // the final stage
  std::string goal;
  bool scheduled = false;  // created by the scheduler
  uint32_t repairs = 0;
  std::optional<std::string> commit;
  std::vector<std::string> checkLines;  // the runner's evidence lines, in order
  std::optional<std::string> reviewKey;
  std::optional<std::string> sourceSessionId;
  std::string projectPath;  // the registered path, for the session-id check
};

// The card of a task that ended ready, completed, paused, canceled or interrupted (status
// pending); kTaskNotFinished for any other stage.
core::Result<ReviewCard> delivery_review_card(const DeliveryCardInput& task);

// The first non-blank line, trimmed, cut to `limit` characters with "…" when it was longer.
std::string first_line_ellipsis(std::string_view text, size_t limit);

}  // namespace quelt_lib::evolution
