/*
 * Answers three named tool calls, two of which share a preparation step that resolves the project,
 * validates the query, opens the vault and loads the matching confirmed lessons. The history call
 * adds full-text hits from the project's own conversations. The candidate call instead passes the
 * confirmed lessons on, so that none of them is proposed again. The Markdown check needs none of
 * this and takes the raw root and arguments. A bad root or query comes back as an error, while a
 * vault or statement that cannot be opened just shortens the answer.
 */
#include "engineering/memory_tools.hpp"

#include <algorithm>
#include <mutex>
#include <set>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "engineering/conclusion_hygiene.hpp"
#include "engineering/markdown_anchors.hpp"
#include "evolution/review_store.hpp"
#include "gitdiff/git.hpp"
#include "agy/data.hpp"

namespace quelt_lib::engineering {

namespace {

namespace fs = std::filesystem;
namespace json = core::json;
using json::ordered_json;

// Must agree with the range spelled out in kQueryLength, the message returned when a query exceeds
// it.
constexpr size_t kMaxQueryChars = 128;
// Larger than kHitsReturned because hits are filtered by conversation and role after the search:
// with two paths up to 120 hits are asked for and at most 12 are kept.
constexpr int64_t kHitsPerPath = 60;
constexpr size_t kHitsReturned = 12;
constexpr int64_t kLessonsReturned = 20;
constexpr size_t kMaxCandidates = 10;
constexpr size_t kEpisodeTextChars = 160;

// A missing `query` ends up as an empty string, which common_steps then refuses with kQueryLength.
std::string text_argument(const json::Value& arguments, std::string_view key) {
  if (!arguments.is_object()) return std::string();
  const std::string* s = json::string_member(arguments, key);
  return s ? *s : std::string();
}

// A missing or unknown verdict falls through to the last label. The label becomes part of the
// lesson text and so takes part in the duplicate comparison.
const char* verdict_label(const std::optional<std::string>& verdict) {
  if (verdict && *verdict == "approved") return "通过经验";
  if (verdict && *verdict == "rejected") return "退回经验";
  return "失败经验";
}

// Lessons are looked up by mainText, so linked worktrees of one repository share them; rootText is
// the folder the call came from.
struct MemoryCall {
  std::string mainText;
  std::string rootText;
  fs::path main;
  std::string query;
  std::shared_ptr<vault::VaultConnection> vault;
  std::vector<std::string> lessons;
};

core::Result<MemoryCall> common_steps(const json::Value& arguments, const std::string& projectRoot) {
  core::Result<fs::path> root = gitdiff::canonical_work_dir(projectRoot);
  QUELT_RETURN_IF_ERROR(root);
  MemoryCall call;
  call.main = gitdiff::main_worktree_root(*root);
  core::Result<std::string> mainText = gitdiff::project_path_utf8(call.main);
  QUELT_RETURN_IF_ERROR(mainText);
  core::Result<std::string> rootText = gitdiff::project_path_utf8(*root);
  QUELT_RETURN_IF_ERROR(rootText);
  call.mainText = *mainText;
  call.rootText = *rootText;
  call.query = std::string(core::text::trim(text_argument(arguments, "query")));
  // The query is trimmed before this test, so one made of spaces counts as empty. The limit is in
  // characters: 128 pass, 129 fail. The vault is opened only after the query is accepted.
  if (call.query.empty() || core::text::char_count(call.query) > kMaxQueryChars) return core::fail(kQueryLength);
  call.vault = open_vault_readonly();
  call.lessons = confirmed_lessons(*call.vault, call.mainText, call.query);
  return call;
}

ordered_json history_result(MemoryCall& call) {
  std::vector<std::string> paths{call.mainText};
  // In the main worktree both texts are equal; searching the path twice would list each hit twice.
  if (call.rootText != call.mainText) paths.push_back(call.rootText);
  std::vector<vault::VaultHit> kept;
  for (const std::string& p : paths) {
    // A hit must belong to one of these conversations, so with no ids the search could contribute
    // nothing and is skipped.
    const std::set<std::string> ids = sessions::agy_conversation_ids(p);
    if (ids.empty()) continue;
    for (vault::VaultHit& hit : vault::search_vault_fts(*call.vault, p, call.query, kHitsPerPath)) {
      if (ids.contains(hit.sessionId) && (hit.role == "user" || hit.role == "assistant")) kept.push_back(std::move(hit));
    }
  }
  // Sorting comes before the cut: the list is grouped by path until here, and cutting first could
  // drop newer hits of the second path.
  sort_hits_newest_first(kept);
  if (kept.size() > kHitsReturned) kept.resize(kHitsReturned);
  ordered_json result;
  result["lessons"] = call.lessons;
  result["history"] = vault::vault_hits_json(kept);
  return result;
}

core::Result<ordered_json> candidates_result(MemoryCall& call) {
  std::optional<core::sqlite::Db> review = evolution::open_existing_review_store();
  core::Result<std::string> key = evolution::review_key_of_canonical(call.main);
  QUELT_RETURN_IF_ERROR(key);
  // Without a review store a null pointer goes in, and the answer is an empty candidate list, not
  // an error.
  return lesson_candidates_json(episode_lesson_candidates(review ? &*review : nullptr, *key, call.query, call.lessons));
}

}  // namespace

index::EngineeringAnswer handle_engineering_tool(std::string_view name, const json::Value& arguments,
                                                 const std::string& projectRoot) {
  // Turns a Result into the router's answer type, for the error and for the value.
  const auto answer = [](core::Result<ordered_json> result) -> index::EngineeringAnswer {
    if (!result) return result.error();
    return std::move(*result);
  };
  if (name == "engineering_check_markdown") return answer(check_markdown_anchors(projectRoot, arguments));
  // Names of other tools leave here, before common_steps does any git or database work for them.
  if (name != "engineering_history" && name != "engineering_candidate_lessons") return index::NotMine{};
  core::Result<MemoryCall> call = common_steps(arguments, projectRoot);
  if (!call) return call.error();
  if (name == "engineering_history") return history_result(*call);
  return answer(candidates_result(*call));
}

std::shared_ptr<vault::VaultConnection> open_vault_readonly() {
  auto conn = std::make_shared<vault::VaultConnection>();
  const fs::path path = core::app_data_dir() / "vault.db";
  core::Result<core::sqlite::Db> db = core::sqlite::Db::open(path, core::sqlite::Db::Options::reader());
  // The connection object is returned even without a database; confirmed_lessons checks `db`
  // before it uses it.
  if (!db) return conn;
  conn->db.emplace(std::move(*db));
  conn->path = path;
  return conn;
}

void sort_hits_newest_first(std::vector<vault::VaultHit>& hits) {
  std::stable_sort(hits.begin(), hits.end(), [](const vault::VaultHit& a, const vault::VaultHit& b) {
    // The comparison is unsigned, so a negative time would sort as a huge one: -1 becomes 2^64-1
    // and comes first.
    return static_cast<uint64_t>(a.tsMs) > static_cast<uint64_t>(b.tsMs);
  });
}

std::vector<std::string> confirmed_lessons(vault::VaultConnection& vault, const std::string& memoryKey,
                                           const std::string& query) {
  std::vector<std::string> lessons;
  std::lock_guard lock(vault.mu);
  if (!vault.db) return lessons;
  // instr matches the query literally, so `%` and `_` are no wildcards. Ordering by lesson as well
  // keeps lessons with an equal saved_ms in a fixed order.
  core::Result<core::sqlite::Stmt> stmt = vault.db->prepare(
      "SELECT lesson FROM engineering_lessons WHERE project = ?1 AND instr(lesson, ?2) > 0"
      " ORDER BY saved_ms DESC, lesson LIMIT ?3");
  if (!stmt) return lessons;
  stmt->bind(1, memoryKey).bind(2, query).bind(3, kLessonsReturned);
  for (;;) {
    core::Result<core::sqlite::Step> step = stmt->step();
    // A failing step ends the loop like the last row does; the lessons read so far are returned.
    if (!step || *step == core::sqlite::Step::Done) break;
    if (stmt->column_type(0) == core::sqlite::ColumnType::Text) lessons.push_back(stmt->column_text(0));
  }
  return lessons;
}

std::vector<LessonCandidate> episode_lesson_candidates(core::sqlite::Db* review, const std::string& reviewKey,
                                                       const std::string& query,
                                                       const std::vector<std::string>& confirmed) {
  std::vector<LessonCandidate> candidates;
  if (review == nullptr) return candidates;
  const std::string needle = core::text::ascii_lower(query);
  core::Result<core::sqlite::Stmt> stmt = review->prepare(
      "SELECT id, stage, feedback, human_verdict, reason FROM episodes WHERE project_key = ?1"
      " ORDER BY created_at DESC LIMIT 120");
  if (!stmt) return candidates;
  stmt->bind(1, reviewKey);
  std::set<std::string> produced;
  // The statement's limit of 120 applies before the filters below, so fewer than 10 candidates can
  // result even if older episodes would match.
  while (candidates.size() < kMaxCandidates) {
    core::Result<core::sqlite::Step> step = stmt->step();
    if (!step || *step == core::sqlite::Step::Done) break;
    const std::string id = stmt->column_text(0);
    const std::string stage = stmt->column_text(1);
    const std::string feedback = stmt->column_text(2);
    const std::optional<std::string> verdict = stmt->column_text_opt(3);
    const std::optional<std::string> reason = stmt->column_text_opt(4);
    std::string text;
    // A reason that is not blank takes precedence; the feedback serves only as a fallback.
    if (reason && !core::text::is_blank(*reason)) {
      text = std::string(core::text::trim(*reason));
    } else {
      text = std::string(core::text::trim(feedback));
    }
    if (text.empty()) continue;
    // The stage counts as matching text too, and the match precedes cleaning and shortening, so a
    // proposed lesson need not contain the query itself. Both sides are lowered for ASCII letters
    // only.
    if (core::text::ascii_lower(stage + " " + text).find(needle) == std::string::npos) continue;
    core::Result<std::string> cleaned = check_conclusion_text(text);
    if (!cleaned) continue;
    std::optional<std::string> line = first_kept_line(*cleaned);
    if (!line) continue;
    // White space is collapsed before the cut, so runs of spaces do not use up the 160 characters.
    const std::string body(core::text::take_chars(core::text::collapse_white_space(*line), kEpisodeTextChars));
    const std::string lesson = "[" + std::string(verdict_label(verdict)) + "] " + body + "（依据 episode:" + id + "）";
    if (!evolution::evolution_red_line_check(kLearnedRulesPath, lesson)) continue;
    // Whole lessons are compared, including the episode id, so equal bodies from two episodes stay
    // two candidates.
    if (std::find(confirmed.begin(), confirmed.end(), lesson) != confirmed.end() || produced.contains(lesson)) continue;
    produced.insert(lesson);
    // The size is taken before the push, which numbers the candidates from 0 without gaps for
    // skipped rows.
    candidates.push_back({candidates.size(), lesson, "episode:" + id});
  }
  return candidates;
}

void install_engineering_tools() { index::set_engineering_tool_handler(handle_engineering_tool); }

}  // namespace quelt_lib::engineering
