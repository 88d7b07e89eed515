/*
 * Validates a group request and keeps the result in memory until the user confirms it. The reply
 * and the stored entry share one token, with which the start step finds the entry again. The table
 * is shared between threads under its mutex and is tidied only when a new preview is added:
 * expired entries go first, then the oldest if it is still full. Expiry therefore has to be
 * checked again when an entry is used.
 */
#include "engineering/delivery/groups/preview.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "core/text.hpp"
#include "engineering/delivery/groups/store.hpp"
#include "gitdiff/git.hpp"

namespace quelt_lib::engineering::delivery::groups {

namespace fs = std::filesystem;
using core::json::ordered_json;

ordered_json flag_list_json(const std::vector<Flag>& flags) {
  ordered_json out = ordered_json::array();
  for (const Flag& f : flags) out.push_back({{"code", f.code}, {"message", f.message}});
  return out;
}

ordered_json group_preview_json(const GroupPreview& preview) {
  return {{"token", preview.token},
          {"base", preview.base},
          {"excluded", preview.excluded},
          {"flags", flag_list_json(preview.flags)}};
}

bool preview_expired(const core::MonotonicClock& clock, core::MonotonicClock::time_point created) {
  const auto now = clock.now();
  if (now < created) return false;
  // The cast drops fractions of a second: an age of 899.9 s counts as 899 and is still fresh,
  // while 900.0 s is expired.
  return std::chrono::duration_cast<std::chrono::seconds>(now - created) >= kPreviewLifetime;
}

std::optional<GroupPreviewEntry> take_group_preview(PreviewTable& table, const std::string& token) {
  auto it = table.find(token);
  if (it == table.end()) return std::nullopt;
  // Moved out first, because the erase destroys the element the iterator points to.
  GroupPreviewEntry entry = std::move(it->second);
  table.erase(it);
  return entry;
}

core::Result<GroupPreview> build_group_preview(AppState& app, Delivery& delivery, const std::string& projectPath,
                                               const std::string& sourcePath, const std::string& goal,
                                               const std::vector<Request>& requests,
                                               const std::optional<Dependencies>& dependencies,
                                               const std::optional<CommandLists>& integrationCommands,
                                               const std::optional<std::string>& draftBase) {
  core::Result<fs::path> project = gitdiff::canonical_work_dir(projectPath);
  QUELT_RETURN_IF_ERROR(project);
  QUELT_TRY(ensure_group_project_registered(app, *project));
  core::Result<fs::path> source = gitdiff::canonical_work_dir(sourcePath);
  QUELT_RETURN_IF_ERROR(source);

  const Dependencies deps = dependencies.value_or(Dependencies(requests.size()));
  const CommandLists integration = integrationCommands.value_or(CommandLists{});
  core::Result<GroupValidation> validated =
      validate_group_request(*project, *source, goal, requests, deps, integration);
  QUELT_RETURN_IF_ERROR(validated);
  if (draftBase && *draftBase != validated->base) return core::fail(kDraftBaseMoved);

  // Copied before the validation result is moved into the entry below; from then on the token is
  // read from the reply.
  GroupPreview reply{validated->token, validated->base, validated->excluded, validated->flags};
  {
    // Taken only after validation, so slow checks of one request do not block other users of the
    // table.
    std::lock_guard lock(delivery.group_previews.mu);
    PreviewTable& table = delivery.group_previews.value;
    std::erase_if(table, [&](const auto& item) { return preview_expired(*delivery.clock, item.second.created); });
    // Only unexpired previews are left to count here. With 32 of them the oldest is dropped,
    // leaving 31, and the insert brings the table back to 32.
    if (table.size() >= kMaxGroupPreviews) {
      auto oldest = std::min_element(table.begin(), table.end(), [](const auto& a, const auto& b) {
        return a.second.created < b.second.created;
      });
      table.erase(oldest);
    }
    const std::string projectText = project->string();
    if (!core::text::is_valid_utf8(projectText)) return core::fail(kProjectPathNotUtf8);
    GroupPreviewEntry entry;
    entry.project = projectText;
    entry.source = source->string();
    entry.goal = goal;
    entry.requests = requests;
    entry.validated = std::move(*validated);
    // The lifetime starts here, so time spent validating does not use any of it up.
    entry.created = delivery.clock->now();
    table.insert_or_assign(reply.token, std::move(entry));
  }
  return reply;
}

}  // namespace quelt_lib::engineering::delivery::groups
