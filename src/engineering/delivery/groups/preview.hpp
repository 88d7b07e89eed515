// What the user confirms before a group is created: the base every node starts from, the local
// changes the nodes will not see and the danger flags to acknowledge one by one. The checked group
// waits in memory under a fresh token; nothing is written to the store.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "engineering/delivery/delivery.hpp"
#include "engineering/delivery/groups/validation.hpp"
#include "engineering/delivery/records.hpp"

namespace quelt_lib {
struct AppState;
}

namespace quelt_lib::engineering::delivery::groups {

inline constexpr const char* kDraftBaseMoved = "AI 拆解后的来源提交已变化，请重新拆解或手动核对新基线";
inline constexpr const char* kProjectPathNotUtf8 = "项目路径编码无效";
inline constexpr const char* kPreviewExpired = "预览已过期，请重新核对";
inline constexpr const char* kPreviewGone = "预览已失效，请重新核对";

inline constexpr std::chrono::seconds kPreviewLifetime{900};
inline constexpr size_t kMaxGroupPreviews = 32;

using PreviewTable = std::unordered_map<std::string, GroupPreviewEntry>;

// The reply of `delivery_group_preview`.
struct GroupPreview {
  std::string token;
  std::string base;
  std::vector<std::string> excluded;
  std::vector<Flag> flags;
};

core::json::ordered_json group_preview_json(const GroupPreview& preview);
core::json::ordered_json flag_list_json(const std::vector<Flag>& flags);

// Absent dependency lists mean one empty list per request; absent integration commands none;
// an absent draft base skips the check against the decomposition's base.
core::Result<GroupPreview> build_group_preview(AppState& app, Delivery& delivery, const std::string& projectPath,
                                               const std::string& sourcePath, const std::string& goal,
                                               const std::vector<Request>& requests,
                                               const std::optional<Dependencies>& dependencies,
                                               const std::optional<CommandLists>& integrationCommands,
                                               const std::optional<std::string>& draftBase);

// Whole seconds since `created` reached the lifetime; an entry from the clock's future is fresh.
bool preview_expired(const core::MonotonicClock& clock, core::MonotonicClock::time_point created);

// Removes and returns one entry; call with the table's mutex held.
std::optional<GroupPreviewEntry> take_group_preview(PreviewTable& table, const std::string& token);


}  // namespace quelt_lib::engineering::delivery::groups
