/*
 * Decides on each hook post under one hold of `tabs.mu`, from the token check to the reply. A post
 * is first matched to its tab, then its conversation and working directory are confirmed, and only
 * then does the event reach the write check or the end-of-turn procedure. An allowed write arms
 * the continuation and turns proven results stale; a later Stop may use that arming for a single
 * reminder. Replies carry a flag saying whether the record changed, because nothing may be emitted
 * while the lock is held.
 */
#include "engineering/gate.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <utility>

#include "core/fs.hpp"
#include "core/ids.hpp"
#include "core/project_path.hpp"
#include "hooks/hook_server.hpp"
#include "state/state_registry.hpp"

namespace quelt_lib::engineering {

namespace {

namespace fs = std::filesystem;
namespace json = core::json;
using hooks::GateReply;

bool is_write_tool(const std::string& name) { return name == "write_file" || name == "edit_file"; }

bool is_json_true(const json::Value* v) { return v != nullptr && v->is_bool() && v->bool_value(); }

// The non-negative integer 0, not 0.0 and not -0.
bool is_integer_zero(const json::Value* v) {
  return v != nullptr && v->is_integer() && !v->negative() && v->uint_value() == 0;
}

struct Post {
  std::string conversationId;
  std::optional<fs::path> cwd;  // canonical
  bool writeTool = false;
  std::string callId;
  // Points into the payload and is valid only as long as that lives.
  const json::Value* toolCall = nullptr;
};

// Members that are missing or of another type leave their defaults, which the later checks treat
// as unconfirmed or refused.
Post read_post(const json::Value& payload) {
  Post post;
  if (const std::string* c = json::string_member(payload, "conversationId")) post.conversationId = *c;
  if (const std::string* cwd = json::string_member(payload, "cwd")) {
    std::error_code ec;
    // Resolves symbolic links and fails for a path that does not exist; `cwd` then stays empty and
    // the post cannot be confirmed.
    fs::path canonical = fs::canonical(*cwd, ec);
    if (!ec) post.cwd = std::move(canonical);
  }
  post.toolCall = json::object_member(payload, "toolCall");
  if (post.toolCall) {
    if (const std::string* name = json::string_member(*post.toolCall, "name")) post.writeTool = is_write_tool(*name);
    if (const std::string* id = json::string_member(*post.toolCall, "id")) post.callId = *id;
  }
  return post;
}

GateReply refuse(EngineeringBatch& batch, const char* text) {
  // Stays set until a later write is allowed or the batch is replaced.
  batch.writeDenied = true;
  batch.notice = text;
  return {hooks::gate_deny_reply(text), true};
}

// Both sides come from resolve_project_path: absolute, without "." or repeated separators, so a
// whole-component comparison is a comparison of texts.
bool in_scope(const std::string& target, const std::vector<ScopeEntry>& scope) {
  for (const ScopeEntry& entry : scope) {
    if (target == entry.path) return true;
    // A directory entry "/p/src" covers "/p/src/a.cpp" but not "/p/srcold/a.cpp", because the
    // character after the prefix must be a slash. An entry that already ends in one, such as "/",
    // needs no further slash.
    if (entry.isDir && target.size() > entry.path.size() && target.starts_with(entry.path) &&
        (entry.path.ends_with('/') || target[entry.path.size()] == '/')) {
      return true;
    }
  }
  return false;
}

// Needs a confirmed post of a write tool: `toolCall` and `cwd` are dereferenced without a test.
// The first failing check decides, and the pending ids and outcomes are touched only after all
// have passed.
GateReply write_check(TabEngineering& record, EngineeringBatch& batch, const Post& post) {
  if (!batch.approval) return refuse(batch, kNotApproved);
  if (batch.verifying) return refuse(batch, kVerifyPausesWrites);
  const json::Value* args = json::object_member(*post.toolCall, "args");
  const std::string* target = args ? json::string_member(*args, "TargetFile") : nullptr;
  if (target == nullptr || target->empty()) return refuse(batch, kNoTargetFile);
  if (post.callId.empty()) return refuse(batch, kNoCallId);
  // A relative target counts from the hook's working directory, not from the root: "a.cpp" posted
  // from "/p/sub" means "/p/sub/a.cpp".
  const std::string joined = target->front() == '/' ? *target : (*post.cwd / *target).string();
  core::Result<fs::path> resolved = core::resolve_project_path(record.root, joined);
  if (!resolved) return refuse(batch, kTargetUnsafe);
  if (!in_scope(resolved->string(), batch.approval->scope)) return refuse(batch, kTargetOutsideScope);
  // A second name of a file may live outside the scope: the write would change that one too.
  if (struct stat st{}; ::lstat(resolved->c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && st.st_nlink > 1) {
    // Directories are exempt, as their link count is commonly above one. A file yet to be created
    // fails lstat and goes on.
    return refuse(batch, kTargetUnsafe);
  }

  // Stays until the PostToolUse with the same id, a Stop that ends the turn, or a change of
  // conversation.
  record.pendingWriteIds.insert(post.callId);
  // The write is about to alter the worktree, so results tied to a revision no longer describe it.
  mark_outcome_stale(batch.verification);
  mark_outcome_stale(batch.review);
  batch.continuationArmed = true;
  batch.writeDenied = false;
  batch.notice = kWriteAllowed;
  return {std::nullopt, true};
}

GateReply stop_procedure(TabEngineering& record, EngineeringBatch& batch, const json::Value& payload, bool changed) {
  const std::string* reason = json::string_member(payload, "terminationReason");
  const bool userCancelled = reason && *reason == "USER_CANCELED";
  const json::Value* fullyIdle = json::member(payload, "fullyIdle");
  const json::Value* active = json::member(payload, "continuationActive");
  // All conditions must hold together: a write was allowed in this batch, no reminder or
  // cancellation came before, and the turn ended by itself, fully idle, at execution 0 with no
  // continuation active. A missing member counts against the reminder.
  if (batch.continuationArmed && !batch.continuationClosed && reason && *reason == "NO_TOOL_CALL" &&
      is_json_true(fullyIdle) && is_integer_zero(json::member(payload, "executionNum")) && active != nullptr &&
      active->is_bool() && !active->bool_value()) {
    // Set before replying, so the Stop that ends the continued turn falls through to the code
    // below.
    batch.continuationClosed = true;
    batch.notice = kReminderGiven;
    json::ordered_json reply;
    reply["decision"] = "continue";
    reply["reason"] = kReminder;
    return {std::move(reply), true};
  }
  if (userCancelled) {
    batch.continuationArmed = false;
    batch.continuationClosed = true;
    set_cancel(batch.cancelFlag);
    batch.notice = kAgyCancelled;
  }
  // Ids whose PostToolUse never arrived would otherwise linger once the turn is over.
  if (is_json_true(fullyIdle) || userCancelled) record.pendingWriteIds.clear();
  return {std::nullopt, changed || userCancelled};
}

}  // namespace

GateReply engineering_hook_gate(Engineering& engineering, const std::string& tabId, const std::string& token,
                                const std::string& eventName, const json::Value& payload) {
  std::lock_guard lock(engineering.tabs.mu);
  auto it = engineering.tabs.value.find(tabId);
  if (it == engineering.tabs.value.end() || !core::tokens_equal(it->second.hookToken, token)) return {};
  TabEngineering& record = it->second;
  // The first authenticated post counts as a change even if nothing else happens, since `hookSeen`
  // is shown to the user.
  bool changed = !record.hookSeen;
  record.hookSeen = true;

  const Post post = read_post(payload);
  const bool confirmed = !post.conversationId.empty() && post.cwd && core::lexically_within(*post.cwd, record.root);
  if (!confirmed) {
    // Only a write under a batch is refused here; other unconfirmed posts pass without a decision
    // and leave the conversation as it was.
    if (eventName == "PreToolUse" && record.batch && post.writeTool) return refuse(*record.batch, kHookUnconfirmed);
    return {std::nullopt, changed};
  }
  if (post.conversationId != record.conversation) {
    // Another conversation took over the terminal: what was approved was approved for the other.
    if (!record.conversation.empty()) {
      if (record.batch) {
        set_cancel(record.batch->cancelFlag);
        // The mode carries over but the approval does not, so writes are refused until the new
        // batch is approved. The argument is read before the assignment replaces the old batch.
        record.batch = new_pending_batch(record.batch->approvalMode);
      }
      record.pendingWriteIds.clear();
    }
    // The first confirmed conversation is adopted with the batch intact, as no other one was
    // replaced.
    record.conversation = post.conversationId;
    changed = true;
  }
  if (eventName == "PostToolUse" && post.writeTool) record.pendingWriteIds.erase(post.callId);
  if (!record.batch) return {std::nullopt, changed};
  EngineeringBatch& batch = *record.batch;

  if (eventName == "Stop") return stop_procedure(record, batch, payload, changed);
  if (eventName == "PreToolUse" && post.writeTool) return write_check(record, batch, post);
  if (eventName == "PostToolUse" && post.writeTool) {
    // A failed write changes only the notice: outcomes made stale when it was allowed stay stale,
    // and the continuation stays armed.
    if (const std::string* error = json::string_member(payload, "error"); error && !error->empty()) {
      batch.notice = kWriteToolFailed;
    }
    return {std::nullopt, true};
  }
  return {std::nullopt, changed};
}

void install_engineering_gate() {
  hooks::set_engineering_gate([](const std::string& tabId, const std::string& token, const std::string& event,
                                 const json::Value& payload) -> GateReply {
    auto engineering = app_registry().try_get<Engineering>();
    if (!engineering) return {};
    return engineering_hook_gate(*engineering, tabId, token, event, payload);
  });
}

}  // namespace quelt_lib::engineering
