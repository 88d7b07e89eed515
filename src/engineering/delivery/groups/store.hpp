// A delivery group as stored: one row of `delivery_groups`, one row of `delivery_nodes` per attempt
// of each node, every attempt an ordinary task. Here the group is loaded, given the one state the
// user sees and its once-per-situation notice, and a node is re-checked before it starts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <optional>
#include <vector>

#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "engineering/delivery/records.hpp"

namespace quelt_lib {
struct AppState;
}

namespace quelt_lib::engineering::delivery::groups {

inline constexpr const char* kNoSuchGroup = "没有这个任务组";
inline constexpr const char* kNodeRowMissing = "任务组节点记录缺失";
inline constexpr const char* kGroupIncomplete = "任务组记录不完整";
inline constexpr const char* kBadNodePosition = "任务组节点位置无效";
inline constexpr const char* kGroupEmpty = "任务组为空";
inline constexpr const char* kProjectRemoved = "项目已移除，请重新核对";
inline constexpr const char* kSourceChanged = "来源工作树已改变";

// `GroupDisplayState` and the stored `GroupMode` share these texts.
namespace display {
inline constexpr const char* kReady = "ready";
inline constexpr const char* kIntegrated = "integrated";
inline constexpr const char* kRunning = "running";
inline constexpr const char* kAttention = "attention";
inline constexpr const char* kCanceled = "canceled";
inline constexpr const char* kPaused = "paused";
}  // namespace display

struct GroupNode {
  std::vector<uint64_t> dependencies;  // of the first attempt's dag
  bool integration = false;
  Request request;                     // of the first attempt
  std::vector<Task> attempts;          // oldest first; the last is the current one
  std::vector<std::optional<Step>> steps;  // each attempt's dag, beside `attempts`
};

struct DeliveryGroup {
  std::string id;
  std::string goal;
  std::string source;
  std::string base;
  std::string state;  // the display state; the stored mode is not kept
  std::vector<GroupNode> nodes;  // in position order
};

// Serialises every change to which nodes exist or run: start, control and dispatch.
std::mutex& group_lock();

// On the caller's connection (and inside its transaction when there is one).
core::Result<DeliveryGroup> load_delivery_group(core::sqlite::Db& db, const std::string& groupId);

// The display state of a group from its stored mode and the stage of each node's latest attempt
// (an empty text for a node without one).
const char* group_display_state(std::string_view mode, std::span<const std::string_view> latestStages);
// Sets `group.state` from the stored mode and the stages of the nodes' latest attempts.
void group_display_state(DeliveryGroup& group, std::string_view mode);

// Writes the stage and detail into the record and stores the whole document under its task id.
core::Status save_delivery_task(core::sqlite::Db& db, Record& record, const std::string& stage,
                                const std::string& detail);

// Stores the group's new notice key and, only when this caller's update changed the row, emits
// the group's `delivery-changed` event and a desktop notification. Opens its own connection.
core::Status refresh_group_notice(AppState& app, const std::string& groupId);

// The first reason the conditions the group was confirmed under no longer hold for this node.
core::Status revalidate_group_node(AppState& app, const Record& record);

// The registered project whose folder, resolved, is `project` (canonical); its path as registered.
// The folders are resolved after the configuration lock is released.
std::optional<std::string> registered_project_of(AppState& app, const std::filesystem::path& project);

// The path (canonical) still names a registered project.
core::Status ensure_group_project_registered(AppState& app, const std::filesystem::path& project);

}  // namespace quelt_lib::engineering::delivery::groups
