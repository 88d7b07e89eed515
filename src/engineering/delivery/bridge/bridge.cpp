/*
 * Answers requests from a terminal session that proposes a delivery, asks for status or cancels a
 * task. The caller is first tied to a tab by its token, to the live terminal by its generation
 * number and to a project that has the feature switched on; only then is the body parsed and its
 * "action" matched to a handler. Handlers return a status and a JSON object, and the outer
 * function writes the response. A proposal starts nothing here: it joins the list in Delivery,
 * guarded by that list's mutex, and waits there for confirmation.
 */
#include "engineering/delivery/bridge/bridge.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "agent_state/agent_state_store.hpp"
#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/ids.hpp"
#include "core/lines.hpp"
#include "core/text.hpp"
#include "engineering/delivery/delivery.hpp"
#include "engineering/delivery/records.hpp"
#include "engineering/delivery/store.hpp"
#include "engineering/delivery/validation.hpp"
#include "engineering/engineering.hpp"
#include "gitdiff/git.hpp"
#include "hooks/hook_server.hpp"
#include "hooks/neighbours.hpp"
#include "notify/notify.hpp"
#include "pty/pty_session.hpp"
#include "ipc/ui_events.hpp"

namespace quelt_lib::engineering::delivery {

namespace {

namespace fs = std::filesystem;
namespace json = core::json;
using json::ordered_json;

// Only reported to the caller. Expiry itself is decided by prune_expired_proposals, so this figure
// has to agree with it.
constexpr unsigned kValidForMinutes = 30;

// JSON replies and events need valid UTF-8, which a native path does not promise.
std::string path_text(const fs::path& path) { return core::text::from_utf8_lossy(path.native()); }

// The model the tab's status line last named, when it is fit to travel in a request.
std::optional<std::string> session_model_of(StateRegistry& app, const std::string& tabId) {
  auto store = app.try_get<agent_state::AgentStateStore>();
  if (!store) return std::nullopt;
  std::string model;
  {
    // The name is copied out under the lock and examined after it is released, so the status
    // line's writer is not held up.
    std::lock_guard lock(store->tabModelsMu);
    auto it = store->tabModels.find(tabId);
    if (it == store->tabModels.end()) return std::nullopt;
    model = it->second;
  }
  // An unfit name is left out and the proposal goes on without it. The limit counts bytes, not
  // characters, and a name of exactly kMaxModelBytes passes.
  if (model.size() > kMaxModelBytes || core::text::has_control_character(model)) return std::nullopt;
  return model;
}

// Process-wide: the monotonic time of the last proposal notification of each project key.
struct NoticeCooldowns {
  std::mutex mu;
  std::unordered_map<std::string, core::MonotonicClock::time_point> last;
};

NoticeCooldowns& notice_cooldowns() {
  static auto* cooldowns = new NoticeCooldowns;  // never destroyed: bridge threads may outlive exit
  return *cooldowns;
}

// True when no notification for the project was shown in the last 60 whole seconds; then this
// moment becomes the project's last.
bool take_notice_turn(const std::string& projectKey, core::MonotonicClock::time_point now) {
  NoticeCooldowns& cooldowns = notice_cooldowns();
  std::lock_guard lock(cooldowns.mu);
  auto it = cooldowns.last.find(projectKey);
  // The cast drops fractions: 59.9 seconds counts as 59 and is still refused, while 60.0 is let
  // through.
  if (it != cooldowns.last.end() &&
      std::chrono::duration_cast<std::chrono::seconds>(now - it->second) < kProposalNoticeCooldown) {
    return false;
  }
  // A refused attempt returns before this, so a stream of proposals does not keep pushing the next
  // notification back.
  cooldowns.last[projectKey] = now;
  return true;
}

void notify_proposal(AppState& app, const std::string& project) {
  hooks::notify_desktop(app, true, hooks::notice_project_name(project) + kProposalNoticeTitleSuffix,
                        kProposalNoticeText);
}

// The caller must hold the proposals lock and pass a key already made by path_key, since stored
// paths are converted before they are compared.
size_t count_of_project(const std::vector<DeliveryProposal>& proposals, const std::string& projectKey) {
  size_t n = 0;
  for (const DeliveryProposal& p : proposals) n += core::path_key(p.project_path) == projectKey ? 1 : 0;
  return n;
}

// The tasks are read before the lock is taken, so a slow store does not block proposals. Pruning
// precedes the count, which keeps expired proposals out of the number.
BridgeReply status_action(Delivery& delivery, const std::string& project) {
  core::Result<std::vector<Task>> tasks = recent_delivery_tasks(project);
  if (!tasks) return bridge_error(500, tasks.error());
  size_t pending = 0;
  {
    std::lock_guard lock(delivery.proposals.mu);
    prune_expired_proposals(delivery.proposals.value, *delivery.clock);
    pending = count_of_project(delivery.proposals.value, core::path_key(project));
  }
  // Detail and goal are cut to their first line to keep the reply short; a task without a commit
  // shows null.
  ordered_json recent = json::array_of(*tasks, [](const Task& task) {
    return ordered_json{{"taskId", task.id},
                        {"stage", task.stage},
                        {"detail", std::string(core::text::first_line(task.detail))},
                        {"goal", std::string(core::text::first_line(task.goal))},
                        {"commit", json::or_null(task.commit)}};
  });
  return {200, ordered_json{{"pendingProposals", pending}, {"recentTasks", std::move(recent)}}};
}

// A task can be cancelled only if it is among the project's recent ones, which keeps a session
// from reaching another project's runs. An id outside that list gives 404, a listed task that is
// not running gives 409.
BridgeReply cancel_action(Delivery& delivery, const std::string& project, const json::Value& body) {
  core::Result<std::vector<Task>> tasks = recent_delivery_tasks(project);
  if (!tasks) return bridge_error(500, tasks.error());
  const std::string* given = json::string_member(body, "taskId");
  const std::string taskId = given ? *given : std::string();
  bool recent = false;
  for (const Task& task : *tasks) recent = recent || task.id == taskId;
  if (!recent) return bridge_error(404, kBridgeNoSuchRecentTask);
  if (!cancel_running_delivery(delivery, taskId)) return bridge_error(409, kBridgeTaskNotRunning);
  return {200, ordered_json{{"status", "canceling"}}};
}

// Every check on the input answers 422 before the shared list is touched, so a bad proposal never
// displaces the tab's earlier one. Confirmation validates the request again, because the work tree
// may have changed by then.
BridgeReply propose_action(StateRegistry& registry, AppState& app, Delivery& delivery, const std::string& tabId,
                           const std::string& root, const std::string& project, const json::Value& body) {
  Request request;
  const std::string* goal = json::string_member(body, "goal");
  request.goal = goal ? *goal : std::string();
  core::Result<std::vector<std::string>> scope = json_string_list(body, "scope");
  if (!scope) return bridge_error(422, scope.error());
  const json::Value* commandsValue = json::member(body, "commands");
  // Commands must be present, unlike scope and acceptance, where a missing field becomes an empty
  // list and is left to the validation below.
  core::Result<std::vector<std::vector<std::string>>> commands =
      commandsValue ? parse_command_lists(*commandsValue) : core::fail(kCommandsNotLists);
  if (!commands) return bridge_error(422, commands.error());
  core::Result<std::vector<std::string>> acceptance = json_string_list(body, "acceptance");
  if (!acceptance) return bridge_error(422, acceptance.error());
  request.scope = std::move(*scope);
  request.commands = std::move(*commands);
  // Set here and not read from the body, so a session cannot choose otherwise.
  request.autoCommit = true;
  request.acceptance = std::move(*acceptance);
  // The model comes from what the tab's status line reported, not from the body.
  request.sessionModel = session_model_of(registry, tabId);

  if (core::Status valid = validate_delivery_request(request, root); !valid) return bridge_error(422, valid.error());
  core::Result<std::string> base = check_source_base(root, std::nullopt);
  if (!base) return bridge_error(422, base.error());

  DeliveryProposal proposal;
  proposal.id = core::uuid_v4();
  proposal.tab_id = tabId;
  proposal.project_path = project;
  proposal.source_root = root;
  proposal.request = std::move(request);
  proposal.base = std::move(*base);
  // This is the clock that pruning is given, so a proposal's age is measured on one timeline.
  proposal.created = delivery.clock->now();
  proposal.created_ms = core::now_ms();
  // The id, key and time are copied out because the proposal is moved into the list before they
  // are last used.
  const std::string id = proposal.id;
  const std::string projectKey = core::path_key(project);
  const core::MonotonicClock::time_point now = proposal.created;
  {
    // One lock for the whole replacement, so that two posts racing from one tab leave one.
    std::lock_guard lock(delivery.proposals.mu);
    std::vector<DeliveryProposal>& list = delivery.proposals.value;
    prune_expired_proposals(list, *delivery.clock);
    // The tab's old proposal goes before the project is counted, so replacing it in a full project
    // does not push out another tab's.
    std::erase_if(list, [&](const DeliveryProposal& p) { return p.tab_id == tabId; });
    // New entries go to the back, so the first match is the project's oldest. With a limit of 3
    // and 3 entries, one is erased and the push brings the count back to 3. The limit must be at
    // least 1; otherwise the loop would go on with no match and erase the end iterator.
    while (count_of_project(list, projectKey) >= kMaxProposalsPerProject) {
      list.erase(std::find_if(list.begin(), list.end(),
                              [&](const DeliveryProposal& p) { return core::path_key(p.project_path) == projectKey; }));
    }
    list.push_back(std::move(proposal));
  }
  // Sent after the lock is released and the proposal is in the list, so a listener that looks it
  // up neither waits on this thread nor comes too early.
  ipc::emit_ui_event(ipc::events::kDeliveryProposal, ordered_json{{"projectPath", project}, {"proposalId", id}});
  if (take_notice_turn(projectKey, now)) notify_proposal(app, project);
  return {200, ordered_json{{"proposalId", id},
                            {"status", "pending_confirmation"},
                            {"message", kProposalAccepted},
                            {"validForMinutes", kValidForMinutes}}};
}

// The terminal is the live incarnation of the tab.
bool terminal_is_current(AppState& app, const std::string& tabId, uint64_t ptyGen) {
  // The returned session lock is a temporary that ends with this statement, so the answer holds
  // for that moment only; the terminal may be replaced right after.
  return pty::lock_session_if_current(app.sessions->mu, app.sessions->value, tabId, ptyGen).has_value();
}

}  // namespace

BridgeReply bridge_error(unsigned status, std::string text) { return {status, ordered_json{{"error", std::move(text)}}}; }

// Paths are compared by key on both sides, so the configured spelling need not match the caller's.
// The config lock covers the whole scan.
bool project_delivery_in_session(AppState& app, std::string_view path) {
  const std::string key = core::path_key(path);
  std::lock_guard lock(app.config.mu);
  for (const ProjectEntry& project : app.config.value.projects) {
    if (project.deliveryInSession && core::path_key(project.path) == key) return true;
  }
  return false;
}

// A missing or null field, or a body that is no object, gives an empty list. Otherwise it must be
// an array of strings: one wrong item, as in ["a", 1], fails the whole field, and the error begins
// with the field's name.
core::Result<std::vector<std::string>> json_string_list(const json::Value& body, std::string_view key) {
  const json::Value* value = body.is_object() ? body.find(key) : nullptr;
  std::vector<std::string> out;
  if (value == nullptr || value->is_null()) return out;
  if (!value->is_array()) return core::fail(std::string(key) + kMustBeStringList);
  for (const json::Value& item : value->items()) {
    if (!item.is_string()) return core::fail(std::string(key) + kMustBeStringList);
    out.push_back(item.str());
  }
  return out;
}

// The order of checks sets what a caller can learn: identity first (401 or 409), then the
// project's setting (403), then the body's size and form (413, 400). Nothing in the body is looked
// at until the earlier ones pass.
BridgeReply handle_delivery_bridge(StateRegistry& registry, const std::string& tabId, uint64_t ptyGen,
                                   const std::string& token, const std::string& body, bool bodyTooLarge) {
  auto engineering = registry.try_get<Engineering>();
  auto app = registry.try_get<AppState>();
  auto delivery = registry.try_get<Delivery>();
  if (!engineering || !app || !delivery) return bridge_error(401, kBridgeTerminalUnknown);

  const std::optional<std::string> root = terminal_root_for_token(*engineering, tabId, token);
  if (!terminal_is_current(*app, tabId, ptyGen)) {
    // A valid token with an old generation means the tab's terminal was restarted, hence 409.
    // Without a valid token the answer stays 401, so the replacement is not revealed.
    return root ? bridge_error(409, kBridgeSessionReplaced) : bridge_error(401, kBridgeTerminalUnknown);
  }
  if (!root) return bridge_error(401, kBridgeTerminalUnknown);

  // A terminal in a linked worktree belongs to the project of the main work tree.
  const std::string project = path_text(gitdiff::main_worktree_root(*root));
  // Either entry is enough: the setting may sit on the main work tree or on the linked one the
  // terminal runs in.
  if (!project_delivery_in_session(*app, project) && !project_delivery_in_session(*app, *root)) {
    return bridge_error(403, kBridgeNotEnabled);
  }
  // The flag covers a body the HTTP layer already found too large, the size check one passed in
  // directly. Exactly kBridgeBodyLimit bytes is accepted.
  if (bodyTooLarge || body.size() > kBridgeBodyLimit) return bridge_error(413, kBridgeBodyTooLarge);
  core::Result<json::Value> parsed = json::parse(body, {.keep_duplicates = false, .track_positions = false});
  if (!parsed) return bridge_error(400, kBridgeBodyNotJson);

  const std::string* action = json::string_member(*parsed, "action");
  if (action == nullptr) return bridge_error(400, kBridgeUnknownAction);
  if (*action == "status") return status_action(*delivery, project);
  if (*action == "cancel") return cancel_action(*delivery, project, *parsed);
  if (*action == "propose") return propose_action(registry, *app, *delivery, tabId, *root, project, *parsed);
  return bridge_error(400, kBridgeUnknownAction);
}

void delivery_bridge_request(StateRegistry& registry, core::http::Exchange& request, const std::string& tabId,
                             uint64_t ptyGen, const std::string& token) {
  auto engineering = registry.try_get<Engineering>();
  // Checked before the body is touched. handle_delivery_bridge checks the token again, as the tab
  // may close in between.
  if (!engineering || !terminal_root_for_token(*engineering, tabId, token)) {
    return hooks::bridge_json_response(request, 401, {{"error", kBridgeTerminalUnknown}});
  }
  const bool tooLarge = request.body_too_large();
  // A body that is not UTF-8 is passed on as empty text, which is not JSON and so ends in 400 once
  // the other checks pass. An oversized body is emptied too, but the flag makes that 413.
  const std::string body = tooLarge || !core::text::is_valid_utf8(request.body()) ? std::string() : request.body();
  BridgeReply reply = handle_delivery_bridge(registry, tabId, ptyGen, token, body, tooLarge);
  hooks::bridge_json_response(request, reply.status, reply.body);
}

// The handler captures nothing and asks for the registry at each request, so it keeps no state
// object alive between calls.
void install_delivery_bridge() {
  hooks::set_delivery_bridge(
      [](core::http::Exchange& request, const std::string& tabId, uint64_t ptyGen, const std::string& token) {
        delivery_bridge_request(app_registry(), request, tabId, ptyGen, token);
      });
}

}  // namespace quelt_lib::engineering::delivery
