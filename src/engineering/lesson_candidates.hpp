// Lesson candidates of a batch: the worker that turns every published outcome of an approved batch
// into pending candidates of the project memory, and the on-demand list of a terminal's current
// batch whose chosen entries are saved as confirmed lessons.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "engineering/batch_outcome.hpp"
#include "engineering/engineering.hpp"
#include "evolution/review_store.hpp"
#include "state/app_state.hpp"
#include "vault/vault_state.hpp"

namespace quelt_lib::engineering {

inline constexpr const char* kCandidateWriteFailed = "工程经验候选写入失败";
inline constexpr const char* kProjectRemoved = evolution::kProjectRemoved;
inline constexpr const char* kSelectCandidates = "请选择需要入库的候选经验";
inline constexpr const char* kCandidatesExpired = "候选经验已过期，请重新提炼";

struct LessonCandidate {
  uint64_t id = 0;  // its 0-based position in its list
  std::string lesson;
  std::optional<std::string> evidence;
};

// Objects with id, lesson and evidence (left out when absent), in this order.
core::json::ordered_json lesson_candidates_json(const std::vector<LessonCandidate>& candidates);

// The lower-case hyphenated form of a UUID written hyphenated or as 32 hex digits, in any case.
std::optional<std::string> parse_uuid_text(std::string_view text);

// Under the configuration lock the project paths are copied; canonicalised after it, true as soon
// as one names mainRoot or root (compared by components).
bool memory_project_registered(AppState& app, const std::filesystem::path& mainRoot, const std::filesystem::path& root);

// Candidate id "<uuid>/<kind>", source "<label> / 批次 <uuid>"; with a required kind, written only
// when the batch's candidate of that kind exists.
core::Status record_batch_candidate(vault::VaultConnection& vault, uint64_t removalGeneration, std::string_view project,
                                    std::string_view batchUuid, std::string_view kind, std::string_view label,
                                    std::string_view lesson, std::optional<std::string_view> requiredKind = {});

// The worker's handling of one outcome, with the one outcome it remembers: the last handled
// completely. A repeat of it touches nothing; a failed outcome is not remembered.
class LessonCandidateHarvest {
 public:
  void handle(const BatchOutcome& outcome, AppState& app, vault::VaultConnection& vault);

 private:
  std::optional<BatchOutcome> last_;
};

// The outcomes go to one worker thread, started at the first post; installs the sink.
void install_lesson_candidate_worker();

// The on-demand candidates of the record's current batch, in their fixed order.
std::vector<LessonCandidate> engineering_candidates_for_batch(const TabEngineering& record);

// engineering_candidates and engineering_save_lessons.
void install_lesson_candidate_commands();

}  // namespace quelt_lib::engineering
