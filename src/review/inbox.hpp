// The review inbox's commands on review.sqlite: the project's cards newest first with their
// verdicts and revision tasks, a verdict recorded once, and a user's feedback on an agent session
// stored as an episode of its own.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "evolution/review_store.hpp"
#include "state/app_state.hpp"

namespace quelt_lib::review {

using evolution::ReviewCard;

inline constexpr const char* kInvalidVerdict = "无效审核决定";
inline constexpr const char* kReasonRequired = "请填写退回意见";
inline constexpr const char* kReasonSecret = "审核意见可能含有敏感信息，请删去后重试";
inline constexpr const char* kCardGoneOrDecided = "审核卡不存在或已处理";
inline constexpr const char* kSessionNotOfProject = "无法确认会话归属当前项目";
inline constexpr const char* kFeedbackSecret = "反馈可能包含敏感信息，请删去后再保存";
inline constexpr const char* kFeedbackEmpty = "请输入会话反馈";
inline constexpr const char* kListPathInvalid = "项目路径无效";
inline constexpr const char* kReasonLinePrefix = "审核意见 · ";

inline constexpr const char* kCardsQuerySql =
    "SELECT c.id,c.title,c.summary,COALESCE(e.human_verdict,'pending'),c.evidence,e.session_id,e.reason\n"
    "        FROM review_cards c JOIN episodes e USING(project_key,id) WHERE c.project_key=? ORDER BY e.rowid DESC";

// One card from a row of kCardsQuerySql; the reason, when there is one, becomes the last evidence
// line. Fails on a column of the wrong type or evidence that is not an array of strings.
core::Result<ReviewCard> read_review_card_row(const core::sqlite::Stmt& row);
// Every card of the project, newest episode first; any failure fails the whole query.
core::Result<std::vector<ReviewCard>> review_cards_query(core::sqlite::Db& db, std::string_view projectKey);
// Card id → revision task id, from delivery.sqlite.
core::Result<std::map<std::string, std::string>> revision_dispatch_map(std::string_view canonicalProjectPath);

core::json::ordered_json review_card_json(const ReviewCard& card);

core::Result<std::vector<ReviewCard>> review_list(AppState& state, std::string_view projectPath);
core::Status decide_review_card(AppState& state, std::string_view projectPath, std::string_view id,
                                std::string_view verdict, const std::optional<std::string>& reason);
core::Status review_feedback(AppState& state, std::string_view projectPath, std::string_view sessionId,
                             std::string_view text);

}  // namespace quelt_lib::review
