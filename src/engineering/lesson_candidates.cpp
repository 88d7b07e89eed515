/*
 * Turns the state of an engineering batch into lesson texts along two separate paths. In the
 * background, outcomes given to the installed sink pass through a channel to a single thread,
 * where LessonCandidateHarvest picks the fitting rows of a fixed table and writes them to the
 * vault. On request, one command lists numbered candidates built from a tab's live record, and
 * another rebuilds that list and stores the chosen entries. Both commands read the record under
 * the tabs lock and work on copies afterwards. Both writing paths require a configured project and
 * hand the vault a removal generation along with the text.
 */
#include "engineering/lesson_candidates.hpp"

#include <cstdio>
#include <memory>
#include <mutex>

#include "core/channel.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/thread.hpp"
#include "engineering/commands.hpp"
#include "gitdiff/git.hpp"
#include "ipc/command_table.hpp"
#include "state/state_registry.hpp"
#include "vault/memory_store.hpp"

namespace quelt_lib::engineering {

namespace {

namespace fs = std::filesystem;
using core::json::ordered_json;

// The name ends the stored candidate id, and requiredKind is turned into such an id too, so it
// must spell another row's name exactly. Renaming "failure" in kFailure alone would leave
// kRecovered waiting for an id that is no longer written.
struct Kind {
  const char* name;
  const char* label;
  const char* lessonFormat;  // "{short}" stands for the first 8 digits of the batch
  const char* requiredKind;  // nullptr: none
};

const Kind kScope{"scope", "范围审批", "批次 {short} 已建立路径范围审批；后续扩范围需重开批次。", nullptr};
const Kind kFailure{"failure", "验收失败",
                    "批次 {short} 验收命令失败；须先定位首个非零退出命令，修复后重跑整组验收。", nullptr};
const Kind kPassed{"passed", "验收通过",
                   "批次 {short} 已记录真实命令验收通过；保持先机器验收再独立评审流程。", nullptr};
// Proposed on every pass, yet tied to the failure candidate of the same batch, so a batch that
// passes at its first run gets no such entry.
const Kind kRecovered{"recovered", "验收失败后通过",
                      "批次 {short} 验收曾失败，修复后已通过。后续改动应先复现失败条件，再执行完整验收。", "failure"};
const Kind kStale{"stale", "检查结果过期",
                  "批次 {short} 因后续改动触发证据过期；工作树变更后必须重跑验收与复核。", nullptr};
const Kind kFindings{"findings", "评审发现问题",
                     "批次 {short} 独立评审检出问题；整改时需对照报告中的相对路径、行号与引文逐条闭环。", nullptr};
const Kind kResolved{"resolved", "评审整改后复查通过",
                     "批次 {short} 评审整改后复查无阻断发现；提交前继续逐项回归核对引文。", "findings"};

bool same_folder(const fs::path& a, const fs::path& b) { return core::path_key(a.native()) == core::path_key(b.native()); }

// The removal generation takes part in the comparison, so an otherwise equal outcome with a newer
// generation counts as new and is handled again.
bool same_outcome(const BatchOutcome& a, const BatchOutcome& b) {
  return a.removalGeneration == b.removalGeneration && a.reviewHasFindings == b.reviewHasFindings &&
         same_folder(a.root, b.root) && a.batchId == b.batchId && a.verification == b.verification &&
         a.review == b.review;
}

void report_write_failure() { core::log_line("%s", kCandidateWriteFailed); }

// Picks the table rows for an outcome in the order they are written. Verification "passed" with a
// completed review without findings gives scope, passed, recovered and resolved; the last two are
// proposals that depend on their requiredKind.
std::vector<const Kind*> kinds_of(const BatchOutcome& outcome) {
  std::vector<const Kind*> kinds{&kScope};
  if (outcome.verification == "failed") kinds.push_back(&kFailure);
  if (outcome.verification == "passed") {
    kinds.push_back(&kPassed);
    kinds.push_back(&kRecovered);
  }
  if (outcome.verification == "stale") kinds.push_back(&kStale);
  // Verification and review can both be stale, but they share one row, so the second test steps
  // aside when the first has already added it.
  if (outcome.verification != "stale" && outcome.review == "stale") kinds.push_back(&kStale);
  if (outcome.review == "completed") kinds.push_back(outcome.reviewHasFindings ? &kFindings : &kResolved);
  return kinds;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The first 8 bytes when they end on a character boundary, else the whole id.
std::string short_batch_id(const std::string& id) {
  // Length 8 is settled first because the next test reads id[8]. A byte of the form 10xxxxxx there
  // continues a character begun earlier, and cutting before it would leave broken UTF-8 in the
  // lesson text.
  if (id.size() == 8) return id;
  if (id.size() > 8 && (static_cast<unsigned char>(id[8]) & 0xC0) != 0x80) return id.substr(0, 8);
  return id;
}

// Lists the exit codes that are present and not zero, in command order: 0, 2, none, 1 gives "2,1".
// When no such code is left, a general wording takes the place of the list.
std::string failure_detail(const CheckOutcome& verification) {
  std::string codes;
  for (const std::optional<int32_t>& code : verification.codes) {
    if (!code || *code == 0) continue;
    if (!codes.empty()) codes += ',';
    codes += std::to_string(*code);
  }
  return codes.empty() ? std::string("命令异常退出") : "非零退出码 " + codes;
}

std::string replace_first(std::string text, std::string_view placeholder, std::string_view value) {
  const size_t at = text.find(placeholder);
  if (at != std::string::npos) text.replace(at, placeholder.size(), value);
  return text;
}

// The caller must hold tabs.mu, and the returned pointer may be used only while it does. Comparing
// the batch id refuses a request made for a batch the tab has since replaced.
const TabEngineering* named_record(Engineering& engineering, const std::string& tabId, const std::string& batchId) {
  auto it = engineering.tabs.value.find(tabId);
  if (it == engineering.tabs.value.end() || !it->second.batch || it->second.batch->batchId != batchId) return nullptr;
  return &it->second;
}

CommandResult engineering_candidates_command(CommandCall& call) {
  auto engineering = call.state<Engineering>("engineering");
  const std::string tabId = call.arg<std::string>("tabId");
  const std::string batchId = call.arg<std::string>("batchId");
  std::vector<LessonCandidate> candidates;
  {
    std::lock_guard lock(engineering->tabs.mu);
    const TabEngineering* record = named_record(*engineering, tabId, batchId);
    if (record == nullptr) return core::fail(kBatchChanged);
    candidates = engineering_candidates_for_batch(*record);
  }
  return lesson_candidates_json(candidates);
}

// The selected ids are positions in a list rebuilt here from the current record; no list is kept
// from the listing command. The vault is called once, after every check has passed.
CommandResult engineering_save_lessons_command(CommandCall& call) {
  auto app = call.state<AppState>("appState");
  auto engineering = call.state<Engineering>("engineering");
  auto vault = call.state<vault::VaultState>("vault");
  const std::string tabId = call.arg<std::string>("tabId");
  const std::string batchId = call.arg<std::string>("batchId");
  const std::vector<uint64_t> selected = call.arg<std::vector<uint64_t>>("selected");
  // Before anything else: a removal from here on must refuse the write.
  const uint64_t generation = vault::memory_removal_generation();

  std::string root;
  std::vector<LessonCandidate> candidates;
  {
    // Root and candidates are copied out so that the git lookups and the vault write below run
    // without holding up other users of the tabs.
    std::lock_guard lock(engineering->tabs.mu);
    const TabEngineering* record = named_record(*engineering, tabId, batchId);
    if (record == nullptr) return core::fail(kBatchChanged);
    root = record->root;
    candidates = engineering_candidates_for_batch(*record);
  }
  const fs::path mainRoot = gitdiff::main_worktree_root(root);
  if (!memory_project_registered(*app, mainRoot, root)) return core::fail(kProjectRemoved);
  core::Result<std::string> project = gitdiff::project_path_utf8(mainRoot);
  QUELT_RETURN_IF_ERROR(project);
  // With 3 candidates, 4 ids would have to repeat one, so such a selection is refused before any
  // id is looked up.
  if (selected.empty() || selected.size() > candidates.size()) return core::fail(kSelectCandidates);
  std::vector<std::string> lessons;
  for (uint64_t id : selected) {
    // Ids start at 0, so an id equal to the list size is already outside. One bad id ends the
    // command before anything is stored.
    if (id >= candidates.size()) return core::fail(kCandidatesExpired);
    lessons.push_back(candidates[id].lesson);
  }
  core::Result<int64_t> stored = vault::insert_engineering_lessons(*vault->vault, generation, *project, lessons);
  QUELT_RETURN_IF_ERROR(stored);
  return ordered_json(*stored);
}

}  // namespace

ordered_json lesson_candidates_json(const std::vector<LessonCandidate>& candidates) {
  ordered_json list = ordered_json::array();
  for (const LessonCandidate& c : candidates) {
    ordered_json item;
    item["id"] = c.id;
    item["lesson"] = c.lesson;
    if (c.evidence) item["evidence"] = *c.evidence;
    list.push_back(std::move(item));
  }
  return list;
}

std::optional<std::string> parse_uuid_text(std::string_view text) {
  std::string digits;
  if (text.size() == 36) {
    for (size_t i = 0; i < text.size(); ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // Requires a hyphen at exactly these four places: a missing one and an extra one both make
      // the two sides differ. The 32-character form needs no such test, as hex_value refuses a
      // hyphen.
      if (dash != (text[i] == '-')) return std::nullopt;
      if (!dash) digits += text[i];
    }
  } else if (text.size() == 32) {
    digits = text;
  } else {
    return std::nullopt;
  }
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    const int v = hex_value(digits[i]);
    if (v < 0) return std::nullopt;
    // These positions count digits, not characters, so they differ from the 8, 13, 18 and 23 of
    // the input. The result has 36 characters, which lets the caller take its first 8 without a
    // length check.
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += "0123456789abcdef"[v];
  }
  return out;
}

bool memory_project_registered(AppState& app, const fs::path& mainRoot, const fs::path& root) {
  std::vector<std::string> paths;
  {
    std::lock_guard lock(app.config.mu);
    for (const ProjectEntry& project : app.config.value.projects) paths.push_back(project.path);
  }
  for (const std::string& path : paths) {
    core::Result<fs::path> canonical = gitdiff::canonical_work_dir(path);
    // A configured folder that cannot be resolved is passed over, so that it does not hide a match
    // further down the list.
    if (!canonical) continue;
    if (same_folder(*canonical, mainRoot) || same_folder(*canonical, root)) return true;
  }
  return false;
}

core::Status record_batch_candidate(vault::VaultConnection& vault, uint64_t removalGeneration, std::string_view project,
                                    std::string_view batchUuid, std::string_view kind, std::string_view label,
                                    std::string_view lesson, std::optional<std::string_view> requiredKind) {
  // The id depends only on batch and kind, so a second failure of the same batch reaches the vault
  // under the same id as the first.
  const std::string id = std::string(batchUuid) + "/" + std::string(kind);
  const std::string source = std::string(label) + " / 批次 " + std::string(batchUuid);
  std::optional<std::string> required;
  if (requiredKind) required = std::string(batchUuid) + "/" + std::string(*requiredKind);
  return vault::insert_engineering_candidate(vault, removalGeneration, project, id, source, lesson, required);
}

// Writes the candidates of one outcome. An undeterminable project path or an unregistered project
// ends it silently, while a malformed batch id or a failed write is logged. None of these early
// ends updates last_, so the same outcome is tried again if it is posted again.
void LessonCandidateHarvest::handle(const BatchOutcome& outcome, AppState& app, vault::VaultConnection& vault) {
  if (last_ && same_outcome(*last_, outcome)) return;
  const fs::path root = outcome.root;
  const fs::path mainRoot = gitdiff::main_worktree_root(root);
  core::Result<std::string> project = gitdiff::project_path_utf8(mainRoot);
  if (!project) return;
  if (!memory_project_registered(app, mainRoot, root)) return;
  const std::optional<std::string> uuid = parse_uuid_text(outcome.batchId);
  if (!uuid) return report_write_failure();
  const std::string shortId = uuid->substr(0, 8);
  // The rows go to the vault one by one and the first failure stops the loop. Rows before it have
  // already been handed over and are sent again, under the same ids, on a retry.
  for (const Kind* kind : kinds_of(outcome)) {
    const std::string lesson = replace_first(kind->lessonFormat, "{short}", shortId);
    std::optional<std::string_view> required;
    if (kind->requiredKind) required = kind->requiredKind;
    core::Status written = record_batch_candidate(vault, outcome.removalGeneration, *project, *uuid, kind->name,
                                                  kind->label, lesson, required);
    if (!written) return report_write_failure();
  }
  last_ = outcome;
}

void install_lesson_candidate_worker() {
  set_batch_outcome_sink([](BatchOutcome outcome) {
    // Process-wide and never destroyed: the sending end outlives every emitter.
    static pty::Channel<BatchOutcome>* channel = [] {
      // A function-local static is initialised once even when several threads post their first
      // outcome together, so there is one channel and one worker.
      auto* made = new pty::Channel<BatchOutcome>();
      (void)core::spawn_named_detached("quelt-lessons", [made] {
        // Lives on the worker's own stack and is touched by that thread alone, so its remembered
        // outcome needs no lock.
        LessonCandidateHarvest harvest;
        BatchOutcome next;
        while (made->receive(next) == pty::Received::Item) {
          // Looked up anew for each outcome, so a state that is not yet registered costs only that
          // outcome and the worker carries on with the next.
          auto app = app_registry().try_get<AppState>();
          auto vault = app_registry().try_get<vault::VaultState>();
          if (!app) continue;
          if (!vault) {
            report_write_failure();
            continue;
          }
          harvest.handle(next, *app, *vault->vault);
        }
      });
      return made;
    }();
    (void)channel->send(std::move(outcome));
  });
}

// Gives an empty list when the record has no batch. The conditions below are independent of one
// another, so one batch can yield several entries.
std::vector<LessonCandidate> engineering_candidates_for_batch(const TabEngineering& record) {
  std::vector<LessonCandidate> list;
  if (!record.batch) return list;
  const EngineeringBatch& batch = *record.batch;
  const std::string s = short_batch_id(batch.batchId);
  const auto add = [&](std::string evidence, std::string lesson) {
    // The size is read before the entry is added, which makes the id equal to the entry's
    // position. The evidence reads like "batch:1a2b3c4d/scope".
    list.push_back({list.size(), std::move(lesson), "batch:" + s + "/" + evidence});
  };
  const std::string prefix = "批次 " + s;
  if (batch.approval) {
    add("scope", prefix + " 已锁定 " + std::to_string(batch.approval->scope.size()) + " 项授权路径与 " +
                     std::to_string(batch.approval->commands.size()) +
                     " 条验收命令；后续改动须先对齐路径白名单再执行。");
  }
  const std::string& verification = batch.verification.status;
  const std::string& review = batch.review.status;
  if (verification == "failed") {
    add("verify-failed", prefix + " 验收失败（" + failure_detail(batch.verification) +
                             "）；下次改动前先复现该失败命令并在修复后重跑整组验收。");
  }
  if (verification != "failed" && (verification == "passed" || review == "completed")) {
    add("verified", prefix + " 已通过 " + std::to_string(batch.verification.codes.size()) +
                        " 条真实命令验收并完成独立只读评审；交付前保持先验收后评审顺序。");
  }
  if (verification == "stale" || review == "stale") {
    add("stale", prefix + " 检查期间检测到工作树变更导致证据过期；任何二次修改后必须重跑验收与复审。");
  }
  // A severity other than these two is counted in neither number, but its finding still causes the
  // entry. Two blocking and one advisory finding give the counts 2 and 1.
  if (!batch.review.findings.empty()) {
    size_t blocking = 0, advisory = 0;
    for (const Finding& f : batch.review.findings) {
      if (f.severity == "blocking") ++blocking;
      if (f.severity == "advisory") ++advisory;
    }
    add("review-findings", prefix + " 独立评审检出阻断 " + std::to_string(blocking) + " 项、建议 " +
                               std::to_string(advisory) + " 项；提交前需按精确行号逐条核对修复。");
  }
  return list;
}

void install_lesson_candidate_commands() {
  install_command_body("engineering_candidates", engineering_candidates_command);
  install_command_body("engineering_save_lessons", engineering_save_lessons_command);
}

}  // namespace quelt_lib::engineering
