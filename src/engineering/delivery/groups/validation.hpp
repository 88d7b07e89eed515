// The one check a delivery group passes before it is previewed and again before it is created:
// goal, source work tree, dependency graph, the rule that keeps parallel nodes apart, every node
// request, the integration request and the local changes the new worktrees will not contain.
// Refusals are Chinese texts that travel unchanged; nothing here changes any state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "engineering/delivery/policy.hpp"
#include "engineering/delivery/records.hpp"

namespace quelt_lib::engineering::delivery::groups {

inline constexpr const char* kGoalAndNodeCount = "请填写任务组目标，并设置 2 至 8 个任务";
inline constexpr const char* kSourceNotProjectRoot = "请选择项目的 Git 根目录或关联工作树";
inline constexpr const char* kDependencyCountMismatch = "任务与依赖列表数量不一致";
inline constexpr const char* kNoSuchPredecessor = "前置任务不存在";
inline constexpr const char* kDependencyListBroken = "依赖列表重复或过长";
inline constexpr const char* kIntegrationRequired = "有依赖的任务组必须配置集成验收命令";
inline constexpr const char* kNoAutoCommitOrSession = "并行任务组不支持自动提交或继承会话参数";
inline constexpr const char* kIntegrationGoal = "集成验收";
inline constexpr const char* kIntegrationAcceptance = "组合工作树通过全部已确认命令";
inline constexpr const char* kIntegrationPrefix = "集成验收：";
inline constexpr const char* kStaged = "已暂存";
inline constexpr const char* kUnstaged = "未暂存";
inline constexpr const char* kUntracked = "未跟踪";

inline constexpr size_t kMaxGroupGoalBytes = 4096;
inline constexpr size_t kMinGroupNodes = 2;
inline constexpr size_t kMaxGroupNodes = 8;

using Dependencies = std::vector<std::vector<uint64_t>>;
using CommandLists = std::vector<std::vector<std::string>>;

// What the user confirms: the base every node starts from, the local changes left out, the
// danger flags of all nodes and of the integration request, under a token fresh for every pass.
struct GroupValidation {
  std::string token;
  std::string base;
  std::vector<std::string> excluded;  // kind, U+3000, the path as git printed it
  std::vector<Flag> flags;
  Dependencies dependencies;
  CommandLists integration_commands;
};

// `project` and `source` canonical. The first refusal wins; the base is read before the node
// checks and confirmed after the local changes, since HEAD may move while git runs.
core::Result<GroupValidation> validate_group_request(const std::filesystem::path& project,
                                                     const std::filesystem::path& source, const std::string& goal,
                                                     const std::vector<Request>& requests,
                                                     const Dependencies& dependencies,
                                                     const CommandLists& integration_commands);

// `source` (canonical) is the top of a work tree of the project's repository: its main work tree
// or one of its linked worktrees.
core::Status check_source_is_work_tree_top(const std::filesystem::path& project, const std::filesystem::path& source);

// The ancestors of `node` among `count` nodes in depth-first post-order, each once and after its
// own ancestors, without `node` itself: the order in which predecessor changes are combined.
core::Result<std::vector<uint64_t>> check_dependency_graph(const Dependencies& dependencies, size_t count,
                                                           uint64_t node);

// The request of the integration node, checking the combined result; nothing without commands.
std::optional<Request> integration_acceptance_item(const CommandLists& integration_commands,
                                                   const std::vector<Request>& requests);

// 0 to n-1: the integration node depends on every other node.
std::vector<uint64_t> all_node_positions(size_t n);

// One path starts with the other component by component after full Unicode lower-casing, so
// that a case-insensitive file system cannot let two parallel nodes write the same file.
bool scopes_overlap(const std::filesystem::path& a, const std::filesystem::path& b);

// One task's record on an open connection, inside the caller's transaction; no row, a failed
// query and a damaged document are errors.
core::Result<Record> read_delivery_task(core::sqlite::Db& db, const std::string& taskId);

}  // namespace quelt_lib::engineering::delivery::groups
