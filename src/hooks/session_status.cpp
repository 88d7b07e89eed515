/*
 * Builds the session-status event and runs the slow work that follows an answered request. A route
 * fills a SessionStatus, partly through fill_from_state, and posts a task that calls
 * emit_session_status, which turns the record into JSON. ReportQueue runs such tasks one after
 * another on its worker, so reports leave in the order they were posted.
 */
#include "hooks/session_status.hpp"

#include <future>

#include "agent_state/transitions.hpp"
#include "core/log.hpp"
#include "core/thread.hpp"
#include "ipc/ui_events.hpp"

namespace quelt_lib::hooks {

namespace {

using core::json::ordered_json;

ordered_json decision_json(const agent_state::PendingDecision& d) {
  ordered_json j;
  j["id"] = d.id;
  j["question"] = d.question;
  j["options"] = d.options;
  j["tabId"] = d.tabId;
  j["ptyGen"] = d.ptyGen;
  return j;
}

}  // namespace

// Copies everything out of the session's state, so the caller needs the store's lock only during
// this call and can send the report after releasing it.
void fill_from_state(SessionStatus& status, const agent_state::AgentState& state) {
  status.state = agent_state::state_label(state);
  // Reads the label set on the line above, so the two must stay in this order. A waiting kind left
  // over from an earlier wait is hidden once the state changes.
  status.waitingKind = status.state == "waiting" ? state.waitingKind : "";
  status.decision = state.pendingDecision;
  status.subagents = agent_state::collect_subagents(state);
  status.bgTasks = state.bgTasks;
  status.interrupted = state.interrupted;
  status.model = state.model;
  status.effort = state.effort;
  status.contextPct = state.contextPct;
  status.title = state.title;
}

ordered_json session_status_json(const SessionStatus& s) {
  ordered_json j;
  j["event"] = s.event;
  j["tabId"] = s.tabId;
  j["sessionId"] = s.sessionId;
  j["cwd"] = s.cwd;
  j["state"] = s.state;
  j["waitingKind"] = s.waitingKind;
  // The key is written even without a decision, so the event has the same shape each time.
  j["decision"] = s.decision ? decision_json(*s.decision) : ordered_json(nullptr);
  ordered_json subagents = ordered_json::array();
  for (const agent_state::SubagentInfo& a : s.subagents) {
    ordered_json one;
    one["id"] = a.id;
    one["agentType"] = a.agentType;
    one["description"] = a.description;
    subagents.push_back(std::move(one));
  }
  j["subagents"] = std::move(subagents);
  j["bgTasks"] = s.bgTasks;
  j["interrupted"] = s.interrupted;
  j["message"] = s.message;
  j["summary"] = s.summary;
  j["model"] = s.model;
  j["effort"] = s.effort;
  j["contextPct"] = core::json::finite_or_null(s.contextPct);
  j["thinking"] = s.thinking;
  j["title"] = s.title;
  j["ptyGen"] = s.ptyGen;
  j["email"] = s.email;
  return j;
}

void emit_session_status(const SessionStatus& status) {
  ipc::emit_ui_event(ipc::events::kSessionStatus, session_status_json(status));
}

ReportQueue::ReportQueue() {
  auto worker = core::spawn_named("quelt-hook-report", [this] {
    std::function<void()> task;
    while (tasks_.receive(task) == pty::Received::Item) {
      // An exception that left the thread function would end the process. Caught here, it costs
      // only the one task.
      try {
        task();
      } catch (const std::exception& e) {
        core::log_line("本地状态服务器处理请求失败: %s", e.what());
      } catch (...) {
        core::log_line("本地状态服务器处理请求失败");
      }
    }
  });
  // If the thread cannot be started, worker_ stays unjoinable, which post() takes as the sign to
  // run tasks directly.
  if (worker) worker_ = std::move(*worker);
}

ReportQueue::~ReportQueue() {
  // Closing must come before the join, since the worker would otherwise wait for more tasks and
  // the join would never return.
  tasks_.close_sender();
  if (worker_.joinable()) worker_.join();
}

void ReportQueue::post(std::function<void()> task) {
  if (!worker_.joinable()) return task();
  // A task on the worker must not post into a full queue: it would wait for room that only its own
  // thread can make.
  tasks_.send(std::move(task));
}

void ReportQueue::wait_idle() {
  // std::function needs a copyable callable and a promise can only be moved, hence the shared
  // pointer. Do not call this from a queued task, because the worker would wait for itself.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ran = done->get_future();
  post([done] { done->set_value(); });
  ran.wait();
}

}  // namespace quelt_lib::hooks
