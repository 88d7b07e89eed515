/*
 * Switches in-session delivery on or off for a project, reports what of it is in place, and lists
 * or drops the proposals waiting for the user. A switch changes the project's files first and the
 * saved configuration flag last, and the returned status is read back from those files. The
 * command functions unpack arguments and shared state and leave the work to other functions.
 * Configuration and proposals are each touched under their own lock, and the proposals' lock is
 * released while git is asked about source folders. A skill file that cannot be read counts as the
 * user's own.
 */
#include "engineering/delivery/bridge/commands.hpp"

#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "engineering/delivery/bridge/bridge.hpp"
#include "engineering/delivery/policy.hpp"
#include "engineering/delivery/validation.hpp"
#include "index/mcp_entry.hpp"
#include "ipc/command_table.hpp"
#include "mcp/mcp_config.hpp"
#include "skills/skills.hpp"

namespace quelt_lib::engineering::delivery {

namespace {

namespace fs = std::filesystem;
namespace json = core::json;
using json::ordered_json;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

fs::path skills_folder(const fs::path& project) { return project / ".agents" / "skills"; }

// The file's text when it is a regular file within the read limit and valid UTF-8.
std::optional<std::string> read_project_text(const fs::path& path) {
  core::Result<core::FileRead> read = core::read_file_limited(path, kProjectFileReadLimit);
  // A truncated read is refused outright, since a marker or JSON found in part of a file would say
  // nothing reliable about the whole.
  if (!read || read->truncated || !core::text::is_valid_utf8(read->bytes)) return std::nullopt;
  return std::move(read->bytes);
}

// The marker may stand anywhere in the text, so a managed skill the user has edited still counts
// as managed while that line remains.
bool is_managed_skill(const fs::path& path) {
  std::optional<std::string> text = read_project_text(path);
  return text && text->find(kManagedSkillMarker) != std::string::npos;
}

// Looks at the link itself rather than its target, so a dangling link counts as existing. A lookup
// that ends in an error counts as nothing there.
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// mcpServers → quelt-index → command of the project's MCP configuration, when each step is there.
std::optional<std::string> index_entry_command(const fs::path& project) {
  std::optional<std::string> text = read_project_text(mcp::project_mcp_config_path(project));
  if (!text) return std::nullopt;
  // Leading byte order marks are skipped because JSON has no place for them before the first
  // value. The view borrows from text, which must stay alive until parsing is done.
  std::string_view rest = *text;
  while (rest.starts_with(kByteOrderMark)) rest.remove_prefix(kByteOrderMark.size());
  core::Result<json::Value> parsed = json::parse(rest, {.keep_duplicates = false, .track_positions = false});
  if (!parsed) return std::nullopt;
  const json::Value* servers = json::object_member(*parsed, "mcpServers");
  const json::Value* entry = servers ? json::object_member(*servers, index::kIndexServerName) : nullptr;
  const std::string* command = entry ? json::string_member(*entry, "command") : nullptr;
  if (!command) return std::nullopt;
  // Returns a copy, as the pointer leads into the parsed document, which ends with this function.
  return *command;
}

// The answer holds only while the lock does. The project can be removed right afterwards, which is
// why save_delivery_in_session looks it up again.
bool project_listed(AppState& app, const std::string& projectPath) {
  std::lock_guard lock(app.config.mu);
  for (const ProjectEntry& project : app.config.value.projects) {
    if (project.path == projectPath) return true;
  }
  return false;
}

// Saved before it replaces the configuration in memory, so a failed save changes nothing.
core::Status save_delivery_in_session(AppState& app, const std::string& projectPath, bool enabled) {
  // Held from the copy through the save to the swap; otherwise a change made by another holder of
  // this lock in between would be overwritten by the older copy.
  std::lock_guard lock(app.config.mu);
  Config copy = app.config.value;
  ProjectEntry* entry = nullptr;
  for (ProjectEntry& project : copy.projects) {
    if (project.path == projectPath) entry = &project;
  }
  if (entry == nullptr) return core::fail(kProjectRemoved);
  entry->deliveryInSession = enabled;
  if (core::Status saved = save_config_json(copy); !saved) return saved;
  app.config.value = std::move(copy);
  return {};
}

// The managed file goes, then its folder when nothing else is left in it.
core::Status remove_managed_skill_file(const fs::path& path) {
  // A missing file and one without the marker both end here as success, so switching off leaves a
  // user's own skill of the same name alone.
  if (!is_managed_skill(path)) return {};
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return core::fail(std::string(kCannotDeleteSkill) + core::os_error_text(ec.value()));
  fs::remove(path.parent_path(), ec);  // refused while the user keeps other files there
  return {};
}

// What the staleness check needs of a proposal, copied so that it can run after the proposals'
// lock is released.
struct ProposalProbe {
  std::string id;
  std::string tabId;
  fs::path sourceRoot;
  std::string base;
};

ordered_json proposal_view(const DeliveryProposal& p) {
  const Request& r = p.request;
  return ordered_json{{"id", p.id},
                      {"projectPath", p.project_path},
                      {"sourcePath", core::text::from_utf8_lossy(p.source_root.native())},
                      {"goal", r.goal},
                      {"scope", r.scope},
                      {"commands", r.commands},
                      {"acceptance", r.acceptance},
                      {"sessionModel", json::or_null(r.sessionModel)},
                      {"base", p.base},
                      {"flags", flags_json(request_danger_flags(r))},
                      {"createdMs", p.created_ms}};
}

CommandResult delivery_session_set_command(CommandCall& call) {
  auto app = call.state<AppState>("app");
  const std::string projectPath = call.arg<std::string>("projectPath");
  const bool enabled = call.arg<bool>("enabled");
  core::Result<DeliverySessionStatus> status = delivery_session_set(*app, projectPath, enabled);
  QUELT_RETURN_IF_ERROR(status);
  return to_json(*status);
}

CommandResult delivery_session_status_command(CommandCall& call) {
  auto app = call.state<AppState>("app");
  const std::string projectPath = call.arg<std::string>("projectPath");
  // The flag is looked up by path key, while the skill and MCP files are read under the path
  // exactly as given.
  return to_json(session_status_of(projectPath, project_delivery_in_session(*app, projectPath)));
}

CommandResult delivery_proposals_command(CommandCall& call) {
  auto delivery = call.state<Delivery>("delivery");
  auto engineering = call.state<Engineering>("engineering");
  const std::string projectPath = call.arg<std::string>("projectPath");
  return delivery_proposals(*delivery, *engineering, projectPath);
}

CommandResult delivery_proposal_dismiss_command(CommandCall& call) {
  auto delivery = call.state<Delivery>("delivery");
  const std::string id = call.arg<std::string>("id");
  // An unknown id removes nothing and is no error, so dismissing a proposal that has already
  // expired also answers null.
  remove_pending_proposal(*delivery, id);
  return null_answer();
}

}  // namespace

ordered_json to_json(const DeliverySessionStatus& status) {
  return ordered_json{{"enabled", status.enabled},
                      {"skillInstalled", status.skillInstalled},
                      {"mcpRegistered", status.mcpRegistered},
                      {"mcpPathMismatch", status.mcpPathMismatch}};
}

fs::path managed_skill_path(const fs::path& project) {
  return skills_folder(project) / kManagedSkillName / "SKILL.md";
}

fs::path disabled_skill_path(const fs::path& project) {
  return skills_folder(project) / ".disabled" / kManagedSkillName / "SKILL.md";
}

bool is_foreign_skill(const fs::path& path) { return entry_exists(path) && !is_managed_skill(path); }

DeliverySessionStatus session_status_of(const std::string& projectPath, bool enabled) {
  DeliverySessionStatus status;
  status.enabled = enabled;
  status.skillInstalled = is_managed_skill(managed_skill_path(projectPath));
  const std::optional<std::string> command = index_entry_command(projectPath);
  status.mcpRegistered = command.has_value();
  core::Result<std::string> executable = index::running_executable_path();
  // A mismatch needs both paths to be known and compares them as exact text. With no entry, or
  // when the running executable cannot be determined, it stays false.
  status.mcpPathMismatch = command && executable && *command != *executable;
  return status;
}

// Each failing step returns before the flag is saved, so the configuration keeps its former value,
// but file changes made by earlier steps remain. Switching off deletes the skill files and leaves
// the MCP entry, so mcpRegistered can still be true afterwards.
core::Result<DeliverySessionStatus> delivery_session_set(AppState& app, const std::string& projectPath, bool enabled) {
  if (!project_listed(app, projectPath)) return core::fail(kProjectRemoved);
  const fs::path project(projectPath);
  // Cleans up the skill under its earlier name in both directions, but only when it bears the
  // marker. The result is ignored so that a failed removal does not block the switch.
  if (is_managed_skill(skills_folder(project) / kEarlierSkillName / "SKILL.md")) {
    (void)skills::skill_remove("project", projectPath, kEarlierSkillName);
  }
  if (enabled) {
    // Both places are checked before anything is written, so a refusal here leaves the MCP
    // configuration and the current skill untouched. A managed copy is not foreign, so enabling
    // again passes.
    if (is_foreign_skill(managed_skill_path(project)) || is_foreign_skill(disabled_skill_path(project))) {
      return core::fail(kForeignSkill);
    }
    QUELT_TRY(index::install_index_mcp_entry(projectPath));
    core::Result<std::string> written =
        skills::skill_write("project", projectPath, kManagedSkillName, kManagedSkillDescription, kManagedSkillBody);
    QUELT_RETURN_IF_ERROR(written);
  } else {
    // The skill may sit in the active folder, the disabled one or both, so each is tried.
    for (const fs::path& path : {managed_skill_path(project), disabled_skill_path(project)}) {
      QUELT_TRY(remove_managed_skill_file(path));
    }
  }
  QUELT_TRY(save_delivery_in_session(app, projectPath, enabled));
  return session_status_of(projectPath, enabled);
}

// Works in three steps: copy the project's candidates under the lock, test them without it, then
// lock again to erase the stale ones and build the answer.
ordered_json delivery_proposals(Delivery& delivery, Engineering& engineering, const std::string& projectPath) {
  const std::string key = core::path_key(projectPath);
  std::vector<ProposalProbe> probes;
  {
    std::lock_guard lock(delivery.proposals.mu);
    // Expiry applies to the proposals of all projects, not just the one asked for.
    prune_expired_proposals(delivery.proposals.value, *delivery.clock);
    for (const DeliveryProposal& p : delivery.proposals.value) {
      if (core::path_key(p.project_path) == key) probes.push_back({p.id, p.tab_id, p.source_root, p.base});
    }
  }
  std::set<std::string> stale;
  for (const ProposalProbe& probe : probes) {
    // A closed terminal settles the matter, so git is not run for that proposal.
    if (!tab_has_engineering(engineering, probe.tabId)) {
      stale.insert(probe.id);
      continue;
    }
    // A HEAD that cannot be read does not condemn the proposal; confirming checks the base again.
    core::Result<std::string> head = check_source_base(probe.sourceRoot, std::nullopt);
    // If the proposal was made at commit A and HEAD is now B, its id is marked stale; with HEAD
    // still at A it stays.
    if (head && *head != probe.base) stale.insert(probe.id);
  }
  ordered_json views = ordered_json::array();
  std::lock_guard lock(delivery.proposals.mu);
  // The list may have changed while unlocked, so entries are matched by id, not by position. One
  // dismissed meanwhile is simply not found, and one added meanwhile is listed without having been
  // probed.
  std::erase_if(delivery.proposals.value, [&](const DeliveryProposal& p) { return stale.contains(p.id); });
  for (const DeliveryProposal& p : delivery.proposals.value) {
    if (core::path_key(p.project_path) == key) views.push_back(proposal_view(p));
  }
  return views;
}

void install_delivery_session_commands() {
  install_command_body("delivery_session_set", delivery_session_set_command);
  install_command_body("delivery_session_status", delivery_session_status_command);
  install_command_body("delivery_proposals", delivery_proposals_command);
  install_command_body("delivery_proposal_dismiss", delivery_proposal_dismiss_command);
  install_delivery_bridge();
}

}  // namespace quelt_lib::engineering::delivery
