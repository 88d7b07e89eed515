/*
 * Makes review cards for finished delivery tasks and stores them, with session feedback, in a
 * SQLite database. delivery_review_card turns a task's outcome into a card, sending the goal
 * through redact_review_text; record_review_episode then writes an episode row and a card row
 * under a project key such as review_project_key returns. The connection comes from
 * open_review_store, which creates what is missing, or from open_existing_review_store, which does
 * not. Nothing is kept between calls: registered projects are read from the shared configuration
 * under its lock.
 */
#include "evolution/review_store.hpp"

#include <system_error>

#include "core/fs.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/lines.hpp"
#include "core/text.hpp"
#include "evolution/secret_prefixes.hpp"
#include "gitdiff/git.hpp"
#include "agy/data.hpp"

namespace quelt_lib::evolution {

namespace fs = std::filesystem;
namespace text = core::text;

namespace {

// Words that mark a text as holding a secret, an address or a user path (searched with the ASCII
// letters lower-cased).
constexpr std::string_view kSecretMarks[] = {
    "token", "authorization", "bearer", "password", "passwd", "secret", "api_key", "apikey", "api-key", "api key",
    "access_key", "cookie", "private key", kOpenAiSecretKeyPrefix, kGithubClassicTokenPrefix,
    kGithubFineGrainedTokenPrefix, kAwsAccessKeyIdPrefix, "密码", "密钥", "令牌", "口令",
    "://", "@", "/users/", "/home/", ":\\", "\\\\", "=",
};

// A run this long counts as a secret whatever it spells, ordinary paths included:
// src/evolution/review_store.cpp is one run of 30 characters.
constexpr size_t kLongRun = 24;
constexpr size_t kPhoneDigits = 11;
constexpr size_t kIpv4Pieces = 4;

// The full stop belongs to the set so that a dotted address stays one run for the octet count, and
// the other signs so that Base64 text is not split into short pieces. Bytes of non-ASCII
// characters fail every range, so Chinese text ends a run.
bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.' || c == '/' || c == '_';
}

bool run_looks_secret(std::string_view run) {
  if (run.size() >= kLongRun) return true;
  if (text::octet_pieces(run) >= kIpv4Pieces) return true;
  size_t digits = 0;
  for (char c : run) {
    // The count restarts at a non-digit, so only an unbroken row matters: 2024-01-15 never gets
    // past 4.
    digits = (c >= '0' && c <= '9') ? digits + 1 : 0;
    if (digits >= kPhoneDigits) return true;
  }
  return false;
}

// C0 controls other than tab, line feed and carriage return, DEL and the C1 controls.
bool has_disallowed_control(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) return true;
    // UTF-8 writes U+0080 to U+009F as 0xC2 and a second byte from 0x80 to 0x9F: C2 85 is refused,
    // while C2 A0, the no-break space, passes. The length test keeps a final 0xC2 from reading
    // past the view.
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      return true;
    }
  }
  return false;
}

bool looks_secret(std::string_view trimmed) {
  const std::string lower = text::ascii_lower(trimmed);
  for (std::string_view mark : kSecretMarks) {
    if (lower.find(mark) != std::string::npos) return true;
  }
  if (has_disallowed_control(trimmed)) return true;
  size_t i = 0;
  while (i < trimmed.size()) {
    if (!is_token_char(trimmed[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < trimmed.size() && is_token_char(trimmed[end])) ++end;
    if (run_looks_secret(trimmed.substr(i, end - i))) return true;
    i = end;
  }
  return false;
}

bool has_session_id_form(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool project_registered(AppState& state, std::string_view path) {
  std::lock_guard lock(state.config.mu);
  for (const ProjectEntry& project : state.config.value.projects) {
    if (project.path == path) return true;
  }
  return false;
}

core::Result<std::string> review_project_key(AppState& state, std::string_view projectPath) {
  if (!project_registered(state, projectPath)) return core::fail(kProjectNotRegistered);
  core::Result<fs::path> canonical = gitdiff::canonical_work_dir(fs::path(std::string(projectPath)));
  QUELT_RETURN_IF_ERROR(canonical);
  core::Result<std::string> key = review_key_of_canonical(*canonical);
  if (!key) return key;
  // The path is resolved without the configuration lock, so the project may be removed meanwhile;
  // asking again keeps a key from being handed out for it.
  if (!project_registered(state, projectPath)) return core::fail(kProjectRemoved);
  return key;
}

core::Result<std::string> review_key_of_canonical(const fs::path& canonical) {
  if (!text::is_valid_utf8(canonical.native())) return core::fail(kProjectPathUnrecognised);
  return core::sha256_hex(canonical.native());
}

core::Result<std::string> redact_review_text(std::string_view given) {
  const std::string_view trimmed = text::trim(given);
  // The limit applies after trimming and before the secret search: 2000 characters with blanks
  // around them pass, and 2001 fail even where the text would have been redacted.
  if (text::char_count(trimmed) > kReviewTextLimit) return core::fail(kReviewTextTooLong);
  if (looks_secret(trimmed)) return std::string(kRedacted);
  return std::string(trimmed);
}

bool is_known_session_id(std::string_view projectPath, std::string_view sessionId) {
  if (!has_session_id_form(sessionId)) return false;
  return sessions::agy_conversation_ids(projectPath).contains(std::string(sessionId));
}

fs::path review_store_path() { return core::app_data_dir() / "review.sqlite"; }

core::Result<core::sqlite::Db> open_review_store() {
  const fs::path dir = core::app_data_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir, ec)) return core::fail(kReviewDirFailed);
  core::Result<core::sqlite::Db> db =
      core::sqlite::Db::open(review_store_path(), core::sqlite::Db::Options::writable(kReviewBusyTimeoutMs));
  if (!db) return core::fail(kReviewStoreFailed);
  // Needed at every open, since SQLite keeps foreign_keys per connection. IF NOT EXISTS leaves
  // present tables as they are, so a column changed in the schema does not reach a store that
  // already has them.
  if (!db->exec(kReviewSchema)) return core::fail(kReviewStoreFailed);
  return db;
}

std::optional<core::sqlite::Db> open_existing_review_store() {
  // The schema is not run here, so a file without the tables still opens and the caller's first
  // statement on them is what fails.
  core::Result<core::sqlite::Db> db =
      core::sqlite::Db::open(review_store_path(), core::sqlite::Db::Options{.read_only = false, .create = false});
  if (!db) return std::nullopt;
  return std::move(*db);
}

core::Status record_review_episode(core::sqlite::Db& db, std::string_view projectKey, const ReviewCard& card,
                                   const std::optional<DeliveryOrigin>& origin) {
  std::string evidence;
  try {
    evidence = core::json::to_compact(core::json::ordered_json(card.evidence));
  } catch (const std::exception&) {
    return core::fail(kEvidenceEncodingFailed);
  }
  core::Result<core::sqlite::Transaction> tx = core::sqlite::Transaction::begin(db, core::sqlite::Transaction::Mode::Deferred);
  if (!tx) return core::fail(kReviewStoreFailed);
  // The episode goes in before the card because the card's foreign key refers to it. A repeated
  // project key and id breaks the primary key, and the function returns before the commit. The
  // verdict, reason and decision time are not named here, so they start as NULL.
  core::Result<core::sqlite::Stmt> episode = db.prepare(
      "INSERT INTO episodes(project_key,id,source,task_id,session_id,stage,feedback) VALUES (?,?,?,?,?,?,?)");
  if (!episode) return core::fail(kReviewStoreFailed);
  episode->bind(1, projectKey).bind(2, card.id).bind(3, origin ? "delivery" : "session");
  if (origin) episode->bind(4, origin->first);
  else episode->bind_null(4);
  if (card.sessionId) episode->bind(5, *card.sessionId);
  else episode->bind_null(5);
  // Session feedback has no final stage, so a fixed word fills the required column; its summary is
  // saved in this row as well as on the card.
  episode->bind(6, origin ? std::string_view(origin->second) : std::string_view("feedback"));
  episode->bind(7, origin ? std::string_view() : std::string_view(card.summary));
  if (!episode->run()) return core::fail(kReviewStoreFailed);
  core::Result<core::sqlite::Stmt> stored =
      db.prepare("INSERT INTO review_cards(project_key,id,title,summary,evidence) VALUES (?,?,?,?,?)");
  if (!stored) return core::fail(kReviewStoreFailed);
  stored->bind(1, projectKey).bind(2, card.id).bind(3, card.title).bind(4, card.summary).bind(5, evidence);
  if (!stored->run()) return core::fail(kReviewStoreFailed);
  if (!tx->commit()) return core::fail(kReviewStoreFailed);
  return {};
}

core::Result<ReviewCard> delivery_review_card(const DeliveryCardInput& task) {
  static constexpr std::pair<std::string_view, const char*> kSummaries[] = {
      {"ready", "已通过验收和独立审核，待查看产物"},
      {"completed", "已通过验收和独立审核，已提交至本地任务分支"},
      {"paused", "任务暂停，请在原任务中检查原因并决定是否恢复"},
      {"canceled", "任务已取消"},
      {"interrupted", "任务已中断"},
  };
  const char* summary = nullptr;
  for (const auto& [stage, text] : kSummaries) {
    if (stage == task.stage) summary = text;
  }
  if (summary == nullptr) return core::fail(kTaskNotFinished);
  const bool passed = task.stage == "ready" || task.stage == "completed";

  ReviewCard card;
  // A passed task with a review key uses it as the card's id, so recording the task twice under
  // one project fails on the primary key instead of adding a second card. Other cards get a new id
  // per call.
  card.id = passed && task.reviewKey ? *task.reviewKey : core::uuid_v4();
  card.title = task.scheduled ? "调度任务" : "自动交付";
  core::Result<std::string> goal = redact_review_text(task.goal);
  // The whole goal is checked before it is cut, so a secret beyond character 96 still redacts all
  // of it. Excess length is the only way the check fails, hence the placeholder; a blank goal
  // leaves the title without a separator.
  const std::string shown = goal ? std::string(text::take_chars(*goal, 96)) : goal_too_long_text();
  if (!shown.empty()) card.title += " · " + shown;
  card.summary = summary;
  card.evidence = {"任务 " + task.taskId, "阶段 " + task.stage, "自动返修 " + std::to_string(task.repairs) + " 次"};
  // Full Git object names have 40 hex digits with SHA-1 and 64 with SHA-256. Any other value, a
  // shortened hash included, is left out and the card is still made.
  if (task.commit && (task.commit->size() == 40 || task.commit->size() == 64) &&
      task.commit->find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
    card.evidence.push_back("本地提交 " + task.commit->substr(0, 12));
  }
  card.evidence.insert(card.evidence.end(), task.checkLines.begin(), task.checkLines.end());
  if (passed) card.evidence.emplace_back("验收已通过，独立评审无阻断项");
  if (task.sourceSessionId && is_known_session_id(task.projectPath, *task.sourceSessionId)) {
    card.sessionId = task.sourceSessionId;
  }
  return card;
}

std::string first_line_ellipsis(std::string_view given, size_t limit) {
  return core::text::first_line_cut(given, limit, "…");
}

}  // namespace quelt_lib::evolution
