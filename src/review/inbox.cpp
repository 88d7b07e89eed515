/*
 * Lists a project's review cards and stores the human verdicts and session feedback that go with
 * them. The three commands first turn the project path into a project key, which selects the rows
 * they touch in the review store. Listing runs from SQL rows through strict decoding to cards,
 * then looks up revision tasks in the separate delivery store, which goes by canonical path
 * instead. Text typed by the user passes through redaction before it is written, and nothing is
 * written until the checks ahead of it have passed.
 */
#include "review/inbox.hpp"

#include <filesystem>

#include "core/ids.hpp"
#include "core/text.hpp"
#include "engineering/delivery/store.hpp"
#include "gitdiff/git.hpp"

namespace quelt_lib::review {

namespace fs = std::filesystem;
namespace sqlite = core::sqlite;
using evolution::kReviewStoreFailed;

core::Result<ReviewCard> read_review_card_row(const sqlite::Stmt& row) {
  for (int i = 0; i < 5; ++i) {
    if (row.column_type(i) != sqlite::ColumnType::Text) return core::fail(kReviewStoreFailed);
  }
  // Session id and reason are the two columns that may be NULL. Any other type, such as an
  // integer, fails the row instead of being converted to text.
  for (int i : {5, 6}) {
    const sqlite::ColumnType type = row.column_type(i);
    if (type != sqlite::ColumnType::Text && type != sqlite::ColumnType::Null) return core::fail(kReviewStoreFailed);
  }
  ReviewCard card;
  card.id = row.column_text(0);
  card.title = row.column_text(1);
  card.summary = row.column_text(2);
  card.status = row.column_text(3);
  core::Result<core::json::Value> evidence = core::json::parse(row.column_text(4));
  if (!evidence || !evidence->is_array()) return core::fail(kReviewStoreFailed);
  for (const core::json::Value& line : evidence->items()) {
    if (!line.is_string()) return core::fail(kReviewStoreFailed);
    card.evidence.push_back(line.str());
  }
  card.sessionId = row.column_text_opt(5);
  const std::optional<std::string> reason = row.column_text_opt(6);
  // Stored evidence ["a","b"] with reason "x" gives three lines, the last being "审核意见 · x". An
  // empty reason, which an approval without comment can leave behind, adds no line.
  if (reason && !reason->empty()) card.evidence.push_back(kReasonLinePrefix + *reason);
  return card;
}

core::Result<std::vector<ReviewCard>> review_cards_query(sqlite::Db& db, std::string_view projectKey) {
  core::Result<sqlite::Stmt> stmt = db.prepare(kCardsQuerySql);
  // SQLite's own error is replaced by kReviewStoreFailed, here and on a failed step, so the user
  // sees one message for any store trouble.
  if (!stmt) return core::fail(kReviewStoreFailed);
  stmt->bind(1, projectKey);
  std::vector<ReviewCard> cards;
  while (true) {
    core::Result<sqlite::Step> step = stmt->step();
    if (!step) return core::fail(kReviewStoreFailed);
    if (*step == sqlite::Step::Done) break;
    core::Result<ReviewCard> card = read_review_card_row(*stmt);
    QUELT_RETURN_IF_ERROR(card);
    cards.push_back(std::move(*card));
  }
  return cards;
}

core::Result<std::map<std::string, std::string>> revision_dispatch_map(std::string_view canonicalProjectPath) {
  core::Result<sqlite::Db> db = engineering::delivery::open_app_delivery_store();
  QUELT_RETURN_IF_ERROR(db);
  core::Result<sqlite::Stmt> stmt = db->prepare("SELECT card,task FROM revision_dispatch WHERE project=?");
  QUELT_RETURN_IF_ERROR(stmt);
  stmt->bind(1, canonicalProjectPath);
  std::map<std::string, std::string> map;
  while (true) {
    core::Result<sqlite::Step> step = stmt->step();
    QUELT_RETURN_IF_ERROR(step);
    if (*step == sqlite::Step::Done) break;
    // emplace keeps the first task seen for a card and ignores a later row with the same card id.
    map.emplace(stmt->column_text(0), stmt->column_text(1));
  }
  return map;
}

core::json::ordered_json review_card_json(const ReviewCard& card) {
  core::json::ordered_json out = core::json::ordered_json::object();
  out["id"] = card.id;
  out["title"] = card.title;
  out["summary"] = card.summary;
  out["status"] = card.status;
  out["evidence"] = card.evidence;
  // Absent optional fields leave their key out instead of writing null, so a reader has to test
  // for the key.
  if (card.sessionId) out["sessionId"] = *card.sessionId;
  if (card.revisionTask) out["revisionTask"] = *card.revisionTask;
  return out;
}

core::Result<std::vector<ReviewCard>> review_list(AppState& state, std::string_view projectPath) {
  core::Result<std::string> key = evolution::review_project_key(state, projectPath);
  QUELT_RETURN_IF_ERROR(key);
  core::Result<sqlite::Db> db = evolution::open_review_store();
  QUELT_RETURN_IF_ERROR(db);
  core::Result<std::vector<ReviewCard>> cards = review_cards_query(*db, *key);
  QUELT_RETURN_IF_ERROR(cards);
  bool rejectedDelivery = false;
  for (const ReviewCard& card : *cards) {
    if (card.status == "rejected" && card.id.starts_with("rev-")) rejectedDelivery = true;
  }
  // Only a rejected delivery card can have a revision: without one the delivery store stays unread.
  if (!rejectedDelivery) return cards;
  // Dispatch rows are stored under the task's project path, which plan_revision has matched
  // against this same canonical form. Looking them up with the path as typed could miss them.
  core::Result<fs::path> canonical = gitdiff::canonical_work_dir(fs::path(std::string(projectPath)));
  QUELT_RETURN_IF_ERROR(canonical);
  if (!core::text::is_valid_utf8(canonical->native())) return core::fail(kListPathInvalid);
  core::Result<std::map<std::string, std::string>> dispatched = revision_dispatch_map(canonical->native());
  QUELT_RETURN_IF_ERROR(dispatched);
  // Cards without a dispatch row keep revisionTask unset, and review_card_json then omits it.
  for (ReviewCard& card : *cards) {
    if (auto it = dispatched->find(card.id); it != dispatched->end()) card.revisionTask = it->second;
  }
  return cards;
}

core::Status decide_review_card(AppState& state, std::string_view projectPath, std::string_view id,
                                std::string_view verdict, const std::optional<std::string>& reason) {
  core::Result<std::string> key = evolution::review_project_key(state, projectPath);
  QUELT_RETURN_IF_ERROR(key);
  core::Result<sqlite::Db> db = evolution::open_review_store();
  QUELT_RETURN_IF_ERROR(db);
  if (verdict != "approved" && verdict != "rejected") return core::fail(kInvalidVerdict);
  const std::string given = reason.value_or("");
  // Trimming serves this test only: a rejection with "  " fails, while an accepted reason goes on
  // to redaction with its spaces intact. An approval may come without a reason.
  if (verdict == "rejected" && core::text::trim(given).empty()) return core::fail(kReasonRequired);
  core::Result<std::string> kept = evolution::redact_review_text(given);
  QUELT_RETURN_IF_ERROR(kept);
  // Refused when redaction returns nothing but its marker. Otherwise the redacted text is what
  // gets stored, not the original.
  if (*kept == evolution::kRedacted) return core::fail(kReasonSecret);
  // The IS NULL condition makes the first verdict final: a second decision on the same card, even
  // one racing with the first, matches no row.
  core::Result<sqlite::Stmt> update = db->prepare(
      "UPDATE episodes SET human_verdict=?,reason=?,decided_at=unixepoch() WHERE project_key=? AND id=? AND "
      "human_verdict IS NULL");
  if (!update) return core::fail(kReviewStoreFailed);
  update->bind(1, verdict).bind(2, *kept).bind(3, *key).bind(4, id);
  if (!update->run()) return core::fail(kReviewStoreFailed);
  // Zero changed rows means either an unknown id or a card already decided; the update can't tell
  // them apart, so one message covers both.
  if (db->changes() == 0) return core::fail(kCardGoneOrDecided);
  return {};
}

core::Status review_feedback(AppState& state, std::string_view projectPath, std::string_view sessionId,
                             std::string_view text) {
  core::Result<std::string> key = evolution::review_project_key(state, projectPath);
  QUELT_RETURN_IF_ERROR(key);
  if (!evolution::is_known_session_id(projectPath, sessionId)) return core::fail(kSessionNotOfProject);
  core::Result<std::string> kept = evolution::redact_review_text(text);
  QUELT_RETURN_IF_ERROR(kept);
  if (*kept == evolution::kRedacted) return core::fail(kFeedbackSecret);
  // Tested after redaction, because the redacted text is what would be stored.
  if (kept->empty()) return core::fail(kFeedbackEmpty);
  ReviewCard card;
  // A UUID begins with a hex digit, so this id can't start with "rev-" and a feedback card does
  // not make review_list open the delivery store.
  card.id = core::uuid_v4();
  card.title = "会话反馈";
  card.summary = *kept;
  card.evidence = {"用户标记"};
  card.sessionId = std::string(sessionId);
  core::Result<sqlite::Db> db = evolution::open_review_store();
  QUELT_RETURN_IF_ERROR(db);
  return evolution::record_review_episode(*db, *key, card, std::nullopt);
}

}  // namespace quelt_lib::review
