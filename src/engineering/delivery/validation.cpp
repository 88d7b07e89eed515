/*
 * Decides whether a delivery request may become a task. The text limits are tested first, then the
 * engines, and last the scope entries are resolved against the project root; the first failure is
 * the one answered. The remaining functions turn JSON commands into argument lists and pin the
 * source's current commit, refusing one that differs from what the caller expected. Nothing is
 * stored here.
 */
#include "engineering/delivery/validation.hpp"

#include "core/project_path.hpp"
#include "core/text.hpp"
#include "engineering/common/acceptance_argv.hpp"
#include "engineering/common/git_text.hpp"
#include "engineering/delivery/store.hpp"
#include "agy/cli.hpp"

namespace quelt_lib::engineering::delivery {

namespace {

namespace fs = std::filesystem;
namespace text = core::text;

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The size limits on the goal and on each scope entry count bytes, not characters, and a value
// exactly at its limit passes. An empty scope or command list is refused.
bool goal_scope_or_commands_broken(const Request& q) {
  if (text::is_blank(q.goal) || q.goal.size() > kMaxGoalBytes) return true;
  if (q.scope.empty() || q.scope.size() > kMaxScopeEntries) return true;
  for (const std::string& entry : q.scope) {
    if (entry.size() > kMaxScopeEntryBytes || has_nul(entry)) return true;
  }
  return q.commands.empty() || q.commands.size() > kMaxCommands || acceptance_argv_invalid(q.commands);
}

// An empty list passes, since acceptance items are optional; a blank item inside the list does
// not.
bool acceptance_broken(const std::vector<std::string>& items) {
  if (items.size() > kMaxAcceptanceItems) return true;
  for (const std::string& item : items) {
    if (text::is_blank(item) || item.size() > kMaxAcceptanceBytes || has_nul(item)) return true;
  }
  return false;
}

// Each argument counts one more, for the space that joins it to the next in a prompt.
size_t total_chars(const Request& q) {
  // Counts characters, unlike the byte limits above. Goal "fix", scope "src/" and command {"make",
  // "test"} give 3 + 4 + (4 + 1) + (4 + 1) = 17.
  size_t total = text::char_count(q.goal);
  for (const std::string& entry : q.scope) total += text::char_count(entry);
  for (const auto& argv : q.commands) {
    for (const std::string& arg : argv) total += text::char_count(arg) + 1;
  }
  for (const std::string& item : q.acceptance) total += text::char_count(item);
  return total;
}

// An unset name passes but an empty one fails. A leading '-' is refused because a command line
// could take such a name for an option.
bool model_name_broken(const std::optional<std::string>& name) {
  return name && (name->empty() || name->size() > kMaxModelBytes || name->front() == '-' ||
                  text::has_white_space(*name));
}

// Unset, blank and "agy" pass without a lookup. The comparison is case-sensitive, so "Codex" is
// unsupported while " codex " is trimmed and accepted.
core::Status check_engine(const std::optional<std::string>& engine, const char* unsupported,
                          const EngineResolver& resolve) {
  if (!engine) return {};
  const std::string_view name = text::trim(*engine);
  if (name.empty() || name == "agy") return {};
  if (name == "codex" || name == "claude") {
    // Only whether the engine can be found matters here; the path is dropped and the resolver's
    // own error is passed on.
    core::Result<std::string> found = resolve(name);
    QUELT_RETURN_IF_ERROR(found);
    return {};
  }
  return core::fail(unsupported + std::string(name) + kSupportedEngines);
}

}  // namespace

core::Status validate_delivery_request(const Request& q, const fs::path& root, const EngineResolver& resolve) {
  if (goal_scope_or_commands_broken(q)) return core::fail(kCheckGoalScopeCommands);
  if (acceptance_broken(q.acceptance)) return core::fail(kAcceptanceLimits);
  if (total_chars(q) > kMaxTotalChars) return core::fail(kTotalTooLong);
  // The session model follows looser rules than the four names below: it may be empty or contain
  // spaces, but no control characters.
  if (q.sessionModel && (q.sessionModel->size() > kMaxModelBytes || text::has_control_character(*q.sessionModel))) {
    return core::fail(kBadSessionModel);
  }
  for (const auto* model : {&q.codingModel, &q.reviewModel, &q.codingFallbackModel, &q.reviewFallbackModel}) {
    if (model_name_broken(*model)) return core::fail(kBadModelName);
  }
  if (core::Status s = check_engine(q.codingEngine, kUnsupportedCodingEngine, resolve); !s) return s;
  if (core::Status s = check_engine(q.reviewEngine, kUnsupportedReviewEngine, resolve); !s) return s;
  // The resolved entries are discarded; this call only proves that the scope can be resolved now.
  core::Result<std::vector<AllowedPath>> paths = validate_allowed_paths(root, q.scope);
  QUELT_RETURN_IF_ERROR(paths);
  return {};
}

core::Status validate_delivery_request(const Request& request, const fs::path& root) {
  return validate_delivery_request(request, root, runtime::resolve_engine_path);
}

core::Result<std::vector<AllowedPath>> validate_allowed_paths(const fs::path& root, const std::vector<std::string>& scope) {
  std::vector<AllowedPath> out;
  for (const std::string& entry : scope) {
    const std::string_view trimmed = text::trim(entry);
    // Tested after trimming, so that leading spaces cannot hide an absolute path.
    if (trimmed.starts_with("/")) return core::fail(kScopeMustBeRelative);
    core::Result<core::ScopeTarget> target = core::resolve_scope_entry(root, trimmed);
    QUELT_RETURN_IF_ERROR(target);
    if (target->kind_differs) return core::fail(kSlashForFolders + entry);
    out.push_back({std::move(target->path), target->is_dir});
  }
  return out;
}

// Checks the shape only: [] gives no commands and [[]] gives one empty argument list. Limits on
// the commands are left to validate_delivery_request.
core::Result<std::vector<std::vector<std::string>>> parse_command_lists(const core::json::Value& commands) {
  if (!commands.is_array()) return core::fail(kCommandsNotLists);
  std::vector<std::vector<std::string>> lists;
  for (const core::json::Value& list : commands.items()) {
    if (!list.is_array()) return core::fail(kCommandsNotLists);
    std::vector<std::string>& argv = lists.emplace_back();
    for (const core::json::Value& arg : list.items()) {
      if (!arg.is_string()) return core::fail(kArgumentNotText);
      argv.push_back(arg.str());
    }
  }
  return lists;
}

// Without an expected base the current commit is simply returned. The comparison is on the exact
// text, so an abbreviated hash does not match the full one git prints.
core::Result<std::string> check_source_base(const fs::path& source, const std::optional<std::string>& expected) {
  core::Result<std::string> head = git_text(source, {"rev-parse", "--verify", "HEAD"});
  if (!head) return head;
  std::string commit(text::trim(*head));
  if (expected && *expected != commit) return core::fail(kBaseMoved);
  return commit;
}

}  // namespace quelt_lib::engineering::delivery
