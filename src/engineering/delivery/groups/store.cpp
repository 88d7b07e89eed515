/*
 * Rebuilds a group from its rows, works out its single display state and tells the user when that
 * state calls for them. Loading walks the joined rows once, in position and attempt order, then
 * hands the stored mode to the state rules, so a loaded group already carries its state. The
 * notice step loads the same way on its own connection and relies on a conditional update to speak
 * once per situation. The last functions compare a project or record with the configuration and
 * git as they are now. Nothing here takes the group lock; the mutex is only handed out.
 */
#include "engineering/delivery/groups/store.hpp"

#include <algorithm>
#include <utility>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "engineering/delivery/store.hpp"
#include "engineering/delivery/validation.hpp"
#include "evolution/review_store.hpp"
#include "gitdiff/git.hpp"
#include "notify/notify.hpp"
#include "ipc/ui_events.hpp"
#include "state/app_state.hpp"

namespace quelt_lib::engineering::delivery::groups {

namespace {

namespace fs = std::filesystem;
using core::sqlite::Db;
using SqlStep = core::sqlite::Step;

constexpr size_t kNoticeBodyChars = 120;

// The node must have an attempt: back() on an empty vector is undefined, so both callers test for
// that first.
const std::string& latest_stage(const GroupNode& node) { return node.attempts.back().stage; }

bool any_latest(const DeliveryGroup& group, bool (*pred)(std::string_view)) {
  return std::any_of(group.nodes.begin(), group.nodes.end(),
                     [&](const GroupNode& n) { return !n.attempts.empty() && pred(latest_stage(n)); });
}

size_t attempt_count(const DeliveryGroup& group) {
  size_t total = 0;
  for (const GroupNode& n : group.nodes) total += n.attempts.size();
  return total;
}

bool same_components(std::string_view a, std::string_view b) {
  core::PathParts pa = core::split_path(a);
  core::PathParts pb = core::split_path(b);
  return pa.absolute == pb.absolute && pa.parts == pb.parts;
}

}  // namespace

// The static is built on first use and shared by the whole process. It is not recursive, so code
// already holding it must not lock it again.
std::mutex& group_lock() {
  static std::mutex mu;
  return mu;
}

core::Result<DeliveryGroup> load_delivery_group(Db& db, const std::string& groupId) {
  DeliveryGroup group;
  group.id = groupId;
  std::string mode;
  {
    core::Result<core::sqlite::Stmt> stmt = db.prepare("SELECT goal,source,base,mode FROM delivery_groups WHERE id=?");
    QUELT_RETURN_IF_ERROR(stmt);
    stmt->bind(1, groupId);
    core::Result<SqlStep> step = stmt->step();
    QUELT_RETURN_IF_ERROR(step);
    if (*step == SqlStep::Done) return core::fail(kNoSuchGroup);
    group.goal = stmt->column_text(0);
    group.source = stmt->column_text(1);
    group.base = stmt->column_text(2);
    mode = stmt->column_text(3);
  }
  core::Result<core::sqlite::Stmt> stmt = db.prepare(
      "SELECT n.position,t.data FROM delivery_nodes n\n"
      "        JOIN tasks t ON t.id=n.task WHERE n.parent=? ORDER BY n.position,n.attempt");
  QUELT_RETURN_IF_ERROR(stmt);
  stmt->bind(1, groupId);
  while (true) {
    core::Result<SqlStep> step = stmt->step();
    QUELT_RETURN_IF_ERROR(step);
    if (*step == SqlStep::Done) break;
    // SQLite reads text or NULL as the integer 0, and a negative value cast to uint64_t becomes
    // huge, so both are refused before the cast.
    if (stmt->column_type(0) != core::sqlite::ColumnType::Integer || stmt->column_int(0) < 0) {
      return core::fail(kBadNodePosition);
    }
    const auto position = static_cast<uint64_t>(stmt->column_int(0));
    core::Result<Record> record = deserialize_delivery_record(stmt->column_text(1));
    QUELT_RETURN_IF_ERROR(record);
    // Rows arrive sorted, so the first row of a position finds it equal to the node count and
    // opens the node; later attempts find it smaller. Positions 0, 0, 1, 3 open nodes 0 and 1,
    // then 3 meets a count of 2 and fails below as a gap.
    if (position == group.nodes.size()) {
      GroupNode node;
      if (record->dag) {
        // Copied, not moved, because the same dag is moved into steps further down.
        node.dependencies = record->dag->dependencies;
        node.integration = record->dag->integration;
      }
      node.request = std::move(record->request);
      group.nodes.push_back(std::move(node));
    }
    if (position >= group.nodes.size()) return core::fail(kNodeRowMissing);
    group.nodes[position].attempts.push_back(std::move(record->task));
    // An attempt without a dag still adds an empty entry, which keeps steps[i] beside attempts[i].
    group.nodes[position].steps.push_back(std::move(record->dag));
  }
  if (group.nodes.size() < 2) return core::fail(kGroupIncomplete);
  group_display_state(group, mode);
  return group;
}

const char* group_display_state(std::string_view mode, std::span<const std::string_view> latestStages) {
  auto any = [&](auto pred) { return std::any_of(latestStages.begin(), latestStages.end(), pred); };
  const bool allDone = std::all_of(latestStages.begin(), latestStages.end(), [](std::string_view s) {
    return s == stage::kReady || s == stage::kIntegrated;
  });
  // The order of these tests is the rule. Canceled beats everything; finished work beats a pause,
  // so a paused group whose nodes are all ready shows ready; a pause beats a node in trouble.
  // Unless the mode is canceled or paused, ready with integrated gives integrated and ready with
  // waiting gives running. An empty stage counts as not done.
  if (mode == display::kCanceled) return display::kCanceled;
  if (allDone) {
    return any([](std::string_view s) { return s == stage::kIntegrated; }) ? display::kIntegrated : display::kReady;
  }
  if (mode == display::kPaused) return display::kPaused;
  if (any([](std::string_view s) { return s == stage::kPaused || s == stage::kCanceled || s == stage::kInterrupted; })) {
    return display::kAttention;
  }
  return display::kRunning;
}

void group_display_state(DeliveryGroup& group, std::string_view mode) {
  std::vector<std::string_view> stages;
  stages.reserve(group.nodes.size());
  for (const GroupNode& node : group.nodes) {
    stages.push_back(node.attempts.empty() ? std::string_view() : std::string_view(latest_stage(node)));
  }
  group.state = group_display_state(mode, stages);
}

// The record changes before anything is written, so after an error it holds the new stage while
// the row keeps the old one.
core::Status save_delivery_task(Db& db, Record& record, const std::string& stage, const std::string& detail) {
  record.task.stage = stage;
  record.task.detail = detail;
  core::Result<std::string> text = serialize_delivery_record(record);
  QUELT_RETURN_IF_ERROR(text);
  core::Result<core::sqlite::Stmt> stmt = db.prepare("UPDATE tasks SET data=? WHERE id=?");
  QUELT_RETURN_IF_ERROR(stmt);
  stmt->bind(1, *text).bind(2, record.task.id);
  return stmt->run();
}

core::Status refresh_group_notice(AppState& app, const std::string& groupId) {
  core::Result<Db> db = open_app_delivery_store();
  QUELT_RETURN_IF_ERROR(db);
  core::Result<DeliveryGroup> group = load_delivery_group(*db, groupId);
  QUELT_RETURN_IF_ERROR(group);
  const std::string& state = group->state;
  // Attention is told as soon as nothing runs; done only once nothing is left to start either.
  if (any_latest(*group, is_active_stage)) return {};
  if (state != display::kAttention &&
      any_latest(*group, [](std::string_view s) { return s == stage::kWaiting; })) {
    return {};
  }
  if (state != display::kReady && state != display::kIntegrated && state != display::kAttention) return {};

  // The attempt total tells one round from the next: trouble after 3 attempts stores attention:3,
  // and if a retry fails too, attention:4 differs and is told again.
  const std::string key = state + ":" + std::to_string(attempt_count(*group));
  // IS NOT treats NULL as an ordinary value, so a group without a stored notice matches too; with
  // <> it would not.
  core::Result<core::sqlite::Stmt> stmt =
      db->prepare("UPDATE delivery_groups SET notice=?1 WHERE id=?2 AND notice IS NOT ?1");
  QUELT_RETURN_IF_ERROR(stmt);
  stmt->bind(1, key).bind(2, groupId);
  if (core::Status s = stmt->run(); !s) return s;
  // The conditional update alone decides which of two racing callers tells the user.
  if (db->changes() == 0) return {};

  if (group->nodes.empty() || group->nodes.front().attempts.empty()) return core::fail(kGroupEmpty);
  const std::string& projectPath = group->nodes.front().attempts.back().projectPath;
  const bool attention = state == display::kAttention;
  // The event carries two stages for a group: attention goes out as paused, ready and integrated
  // both as ready.
  core::json::ordered_json payload = {{"id", "group:" + groupId},
                                      {"projectPath", projectPath},
                                      {"stage", attention ? stage::kPaused : stage::kReady}};
  ipc::emit_ui_event(ipc::events::kDeliveryChanged, payload);
  const char* title = state == display::kIntegrated ? "任务组集成验收通过"
                      : attention                    ? "并行任务组需要处理"
                                                     : "并行任务组待集成验证";
  hooks::notify_desktop(app, attention, title, evolution::first_line_ellipsis(group->goal, kNoticeBodyChars));
  return {};
}

std::optional<std::string> registered_project_of(AppState& app, const fs::path& project) {
  std::vector<std::string> paths;
  {
    std::lock_guard lock(app.config.mu);
    for (const ProjectEntry& entry : app.config.value.projects) paths.push_back(entry.path);
  }
  const std::string wanted = project.string();
  for (const std::string& path : paths) {
    // A folder that cannot be resolved is passed over, so one missing project does not stop the
    // search.
    core::Result<fs::path> canonical = gitdiff::canonical_work_dir(path);
    if (canonical && same_components(canonical->string(), wanted)) return path;
  }
  return std::nullopt;
}

core::Status ensure_group_project_registered(AppState& app, const fs::path& project) {
  if (registered_project_of(app, project)) return {};
  return core::fail(kProjectRemoved);
}

core::Status revalidate_group_node(AppState& app, const Record& record) {
  const fs::path project = record.task.projectPath;
  if (core::Status s = ensure_group_project_registered(app, project); !s) return s;
  // Comparing main work trees lets a linked worktree pass, while a source that now belongs to
  // another repository is refused.
  if (gitdiff::main_worktree_root(record.source) != gitdiff::main_worktree_root(project)) {
    return core::fail(kSourceChanged);
  }
  QUELT_TRY(check_source_base(record.source, record.base));
  return validate_delivery_request(record.request, record.source);
}

}  // namespace quelt_lib::engineering::delivery::groups
