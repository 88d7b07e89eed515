/*
 * Turns shared desktop state into frames for phones and hands frames to the connected ones. The
 * two frame builders copy what they need under the owner's lock and build the JSON from the
 * copies, so publishers wait only briefly. Broadcasting goes through the client table, which
 * sessions join at a non-video hello and leave when they end or their relay peer changes.
 */
#include "mobile/published.hpp"

#include "config/config.hpp"
#include "engineering/engineering.hpp"
#include "ipc/mobile_broadcast.hpp"
#include "mobile/frames.hpp"
#include "state/app_state.hpp"
#include "state/state_registry.hpp"
#include "tunnel/tunnel_state.hpp"

namespace quelt_lib::mobile {

GatewayHandles registered_handles() {
  StateRegistry& registry = app_registry();
  return {registry.try_get<MobileState>(), registry.try_get<AppState>(), registry.try_get<engineering::Engineering>(),
          registry.try_get<tunnel::TunnelState>()};
}

std::string sessions_frame(const GatewayHandles& handles) {
  std::vector<MobileSessionMeta> tabs;
  if (handles.mobile) {
    std::lock_guard lock(handles.mobile->sessions->mu);
    tabs = handles.mobile->sessions->value;
  }
  // Without app state the frame still goes out, with no projects and file access reported as off.
  Sorted projects = Sorted::array();
  bool fsEnabled = false;
  if (handles.app) {
    std::lock_guard lock(handles.app->config.mu);
    for (const ProjectEntry& p : handles.app->config.value.projects) projects.push_back({{"path", p.path}, {"name", p.name}});
    fsEnabled = handles.app->config.value.settings.mobileFsEnabled;
  }
  Sorted engineering = Sorted::object();
  // The summary is carried over as text, dumped and parsed again into the Sorted type the frame
  // takes.
  if (handles.engineering) engineering = Sorted::parse(engineering_state_json(*handles.engineering).dump());
  Sorted rows = Sorted::array();
  for (const MobileSessionMeta& t : tabs) {
    rows.push_back({{"tabId", t.tabId},
                    {"sessionId", t.sessionId},
                    {"projectPath", t.projectPath},
                    {"title", t.title},
                    {"status", t.status},
                    {"model", t.model},
                    {"worktreePath", t.worktreePath},
                    {"worktreeBranch", t.worktreeBranch}});
  }
  return sessions_frame_of(projects, rows, engineering, fsEnabled);
}

std::string queues_frame(const MobileState& state) {
  MobileQueues queues;
  {
    std::lock_guard lock(state.queues->mu);
    queues = state.queues->value;
  }
  Sorted out = Sorted::object();
  for (const auto& [tabId, items] : queues) {
    Sorted list = Sorted::array();
    for (const MobileQueueItem& item : items) {
      Sorted row = {{"text", item.text}};
      // The key is left out, not set to null, for an item without a send time.
      if (item.sendAt) row["sendAt"] = *item.sendAt;
      list.push_back(std::move(row));
    }
    out[tabId] = std::move(list);
  }
  return queues_frame_of(out);
}

// The lock covers the whole loop, and sessions leave the table under the same lock, so once one is
// out no later broadcast reaches its queue.
void broadcast_to_mobile(MobileState& state, const std::string& frame) {
  std::lock_guard lock(state.clients->mu);
  for (const auto& [id, sender] : state.clients->value) sender->send_text(frame);
}

void install_mobile_broadcast(std::shared_ptr<MobileState> state) {
  if (!state) return;
  // The callback shares ownership of the state, keeping it alive for as long as the callback is
  // held.
  set_mobile_broadcast([state](const std::string& frame) { broadcast_to_mobile(*state, frame); });
}

}  // namespace quelt_lib::mobile
