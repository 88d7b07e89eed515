/*
 * Keeps the per-tab engineering records and turns them into what the outside may see.
 * Registration, removal and cancellation change a record under `tabs.mu` and leave it to their
 * caller to emit afterwards. An emission takes a detached snapshot under that lock, releases it,
 * and then posts the batch outcome, the UI event and the phone frame from copies. `emitLock` spans
 * the whole emission, while `tabs.mu` is held only for each read. A check in flight is reached
 * solely through the batch's shared cancel flag, so whoever drops or replaces a batch must set
 * that flag first.
 */
#include "engineering/engineering.hpp"

#include <utility>

#include "core/ids.hpp"
#include "engineering/batch_outcome.hpp"
#include "vault/memory_store.hpp"
#include "ipc/mobile_broadcast.hpp"
#include "terminals/engineering_link.hpp"
#include "ipc/ui_events.hpp"
#include "state/state_registry.hpp"

namespace quelt_lib::engineering {

namespace {

using core::json::ordered_json;

CheckOutcome pending_outcome() {
  CheckOutcome outcome;
  outcome.status = "pending";
  return outcome;
}

// The entry's path relative to the root by whole components; the path itself when it does not
// lie under the root. Both are resolved paths, so whole components are whole texts between "/".
std::string scope_text(const ScopeEntry& entry, const std::string& root) {
  // With root "/p/app", a directory entry "/p/app/src" becomes "src/" and a file entry
  // "/p/app/a.cpp" becomes "a.cpp".
  const std::string slash = entry.isDir ? "/" : "";
  std::string_view base = root;
  while (base.size() > 1 && base.ends_with('/')) base.remove_suffix(1);
  const std::string_view path = entry.path;
  // The root "/" keeps its slash after trimming, so the next test would look for a second one;
  // here a single character is cut instead.
  if (base == "/" && path.starts_with('/') && path.size() > 1) return std::string(path.substr(1)) + slash;
  // The slash after the prefix is what keeps "/p/application/x" from counting as lying under
  // "/p/app". An entry equal to the root fails the size test and is shown with its full path.
  if (path.size() > base.size() + 1 && path.starts_with(base) && path[base.size()] == '/') {
    return std::string(path.substr(base.size() + 1)) + slash;
  }
  return entry.path + slash;
}

EngineeringSnapshot snapshot_of(const std::string& tabId, const TabEngineering& record) {
  EngineeringSnapshot s;
  s.tabId = tabId;
  s.root = record.root;
  s.conversation = record.conversation;
  s.hookSeen = record.hookSeen;
  // Without a batch, `batchId` and `approvalMode` stay null and `mode` stays empty, which is how
  // readers of the snapshot tell this case.
  if (!record.batch) return s;
  const EngineeringBatch& batch = *record.batch;
  s.batchId = batch.batchId;
  // VERIFY covers the batch's own mode only while `verifying` is set; `approvalMode` below goes on
  // naming ENG or LITE.
  s.mode = batch.verifying ? "VERIFY" : std::string(mode_name(batch.approvalMode));
  s.approvalMode = std::string(mode_name(batch.approvalMode));
  s.approved = batch.approval.has_value();
  s.writeDenied = batch.writeDenied;
  if (batch.approval) {
    for (const ScopeEntry& entry : batch.approval->scope) s.scope.push_back(scope_text(entry, record.root));
  }
  s.notice = batch.notice;
  s.verification = batch.verification;
  s.review = batch.review;
  // The flag's presence counts, not its value: a check that was told to stop is still reported as
  // running until the pointer is cleared.
  s.running = batch.cancelFlag != nullptr;
  return s;
}

// The shared pointer keeps the object alive for the length of a callback; it may be null, so each
// caller tests it.
std::shared_ptr<Engineering> registered_engineering() { return app_registry().try_get<Engineering>(); }

}  // namespace

std::string_view mode_name(EngineeringMode mode) { return mode == EngineeringMode::Lite ? "LITE" : "ENG"; }

ordered_json check_outcome_json(const CheckOutcome& outcome) {
  ordered_json j;
  j["status"] = outcome.status;
  j["detail"] = outcome.detail;
  ordered_json findings = ordered_json::array();
  for (const Finding& f : outcome.findings) {
    ordered_json item;
    item["severity"] = f.severity;
    item["title"] = f.title;
    item["explanation"] = f.explanation;
    item["path"] = f.path;
    item["line"] = f.line;
    item["quote"] = f.quote;
    findings.push_back(std::move(item));
  }
  j["findings"] = std::move(findings);
  j["revision"] = core::json::or_null(outcome.revision);
  return j;
}

// A null flag means that no check is in flight and is ignored. The release store lets a thread
// that reads the flag with acquire also see what was written before it.
void set_cancel(const CancelFlag& flag) {
  if (flag) flag->store(true, std::memory_order_release);
}

EngineeringBatch new_pending_batch(EngineeringMode mode) {
  EngineeringBatch batch;
  batch.batchId = core::uuid_v4();
  batch.verification = pending_outcome();
  batch.review = pending_outcome();
  batch.notice = kAwaitingApproval;
  batch.approvalMode = mode;
  return batch;
}

void mark_outcome_stale(CheckOutcome& outcome) {
  // Pending or running outcomes that carry no revision pass untouched, and since the revision is
  // reset below, a second call changes nothing.
  if (!outcome.revision) return;
  outcome.status = "stale";
  outcome.detail = kOutcomeStale;
  outcome.findings.clear();
  outcome.codes.clear();
  outcome.revision.reset();
}

ordered_json snapshot_json(const EngineeringSnapshot& s) {
  ordered_json j;
  j["tabId"] = s.tabId;
  j["root"] = s.root;
  j["conversation"] = s.conversation;
  j["hookSeen"] = s.hookSeen;
  j["coverage"] = kCoverageText;
  j["batchId"] = core::json::or_null(s.batchId);
  j["mode"] = s.mode;
  j["approvalMode"] = core::json::or_null(s.approvalMode);
  j["approved"] = s.approved;
  j["writeDenied"] = s.writeDenied;
  j["scope"] = s.scope;
  j["notice"] = s.notice;
  j["verification"] = check_outcome_json(s.verification);
  j["review"] = check_outcome_json(s.review);
  j["running"] = s.running;
  return j;
}

std::optional<EngineeringSnapshot> engineering_snapshot(Engineering& engineering, const std::string& tabId) {
  std::lock_guard lock(engineering.tabs.mu);
  auto it = engineering.tabs.value.find(tabId);
  if (it == engineering.tabs.value.end()) return std::nullopt;
  // The copy is made before the lock is released, so the caller may use it freely, though the
  // record can already have moved on.
  return snapshot_of(tabId, it->second);
}

ordered_json engineering_state_json(Engineering& engineering) {
  // Starts as an object so that no batches at all yields {} and not null.
  ordered_json map = ordered_json::object();
  std::lock_guard lock(engineering.tabs.mu);
  for (const auto& [tabId, record] : engineering.tabs.value) {
    if (!record.batch) continue;
    const EngineeringBatch& batch = *record.batch;
    ordered_json item;
    item["mode"] = batch.verifying ? "VERIFY" : std::string(mode_name(batch.approvalMode));
    item["approved"] = batch.approval.has_value();
    // Stricter than the snapshot's `hookSeen`: a hook post that never confirmed a conversation
    // does not count here.
    item["hookSeen"] = record.hookSeen && !record.conversation.empty();
    item["writeDenied"] = batch.writeDenied;
    item["verification"] = batch.verification.status;
    item["review"] = batch.review.status;
    map[tabId] = std::move(item);
  }
  return map;
}

void emit_engineering_state(Engineering& engineering, const std::string& tabId) {
  // Held to the end so that two emissions cannot cross: an older snapshot is never published after
  // a newer one.
  std::lock_guard emitting(engineering.emitLock);
  const std::optional<EngineeringSnapshot> snapshot = engineering_snapshot(engineering, tabId);
  // Tested on each emission, so the same batch can be posted several times, with whatever statuses
  // it has by then.
  if (snapshot && snapshot->batchId && snapshot->approved && !snapshot->running) {
    BatchOutcome outcome;
    outcome.root = snapshot->root;
    outcome.batchId = *snapshot->batchId;
    outcome.verification = snapshot->verification.status;
    outcome.review = snapshot->review.status;
    outcome.removalGeneration = vault::memory_removal_generation();
    outcome.reviewHasFindings = !snapshot->review.findings.empty();
    post_batch_outcome(std::move(outcome));
  }
  ordered_json payload;
  payload["tabId"] = tabId;
  // A null snapshot tells the front end that the tab has no record any more.
  payload["snapshot"] = snapshot ? snapshot_json(*snapshot) : ordered_json(nullptr);
  ipc::emit_ui_event(ipc::events::kEngineeringState, payload);

  ordered_json frame;
  frame["type"] = "engineering";
  // Reads the records afresh and covers all tabs with a batch, so it may be newer than the
  // snapshot sent above.
  frame["engineering"] = engineering_state_json(engineering);
  mobile::broadcast_to_mobile(core::json::to_compact(frame));
}

void register_engineering_tab(Engineering& engineering, const std::string& tabId, const std::string& root,
                              const std::string& hookToken) {
  TabEngineering record;
  record.root = root;
  record.hookToken = hookToken;
  std::lock_guard lock(engineering.tabs.mu);
  // try_emplace leaves an existing record in place, so its batch can still be cancelled before the
  // assignment below overwrites conversation, batch and pending ids together.
  auto [it, inserted] = engineering.tabs.value.try_emplace(tabId);
  // The discarded batch's commands must not run on for the rest of their time limit.
  if (!inserted && it->second.batch) set_cancel(it->second.batch->cancelFlag);
  it->second = std::move(record);
}

bool remove_engineering_tab(Engineering& engineering, const std::string& tabId,
                            const std::optional<std::string>& hookToken) {
  std::lock_guard lock(engineering.tabs.mu);
  auto it = engineering.tabs.value.find(tabId);
  if (it == engineering.tabs.value.end()) return false;
  // With a token, a late end from an earlier terminal cannot remove the record of the one that has
  // since taken over the tab id.
  if (hookToken && !core::tokens_equal(it->second.hookToken, *hookToken)) return false;
  // Must come before the erase, which destroys the batch and its hold on the flag.
  if (it->second.batch) set_cancel(it->second.batch->cancelFlag);
  engineering.tabs.value.erase(it);
  return true;
}

bool cancel_engineering_continuation(Engineering& engineering, const std::string& tabId) {
  std::lock_guard lock(engineering.tabs.mu);
  auto it = engineering.tabs.value.find(tabId);
  if (it == engineering.tabs.value.end() || !it->second.batch) return false;
  EngineeringBatch& batch = *it->second.batch;
  batch.continuationArmed = false;
  // Closing outlasts arming: a later allowed write arms the batch again, but the gate gives no
  // reminder once this is set. Only a new batch starts open.
  batch.continuationClosed = true;
  batch.notice = kContinuationCancelled;
  set_cancel(batch.cancelFlag);
  return true;
}

std::optional<std::string> terminal_root_for_token(Engineering& engineering, const std::string& tabId,
                                                   const std::string& token) {
  std::lock_guard lock(engineering.tabs.mu);
  auto it = engineering.tabs.value.find(tabId);
  // An empty token is turned away before the comparison, so it cannot match a record whose own
  // token is empty.
  if (it == engineering.tabs.value.end() || token.empty()) return std::nullopt;
  if (!core::tokens_equal(it->second.hookToken, token)) return std::nullopt;
  return it->second.root;
}

bool tab_has_engineering(Engineering& engineering, const std::string& tabId) {
  std::lock_guard lock(engineering.tabs.mu);
  return engineering.tabs.value.contains(tabId);
}

// Each callback looks up the registry when it is called, so the link may be installed before an
// Engineering is registered; until then the calls do nothing or return false.
void install_engineering_link() {
  terminals::EngineeringLink link;
  link.registerTab = [](const std::string& tabId, const std::string& root, const std::string& hookToken) {
    if (auto e = registered_engineering()) register_engineering_tab(*e, tabId, root, hookToken);
  };
  link.endTab = [](const std::string& tabId, const std::optional<std::string>& hookToken) {
    auto e = registered_engineering();
    return e && remove_engineering_tab(*e, tabId, hookToken);
  };
  link.cancelContinuation = [](const std::string& tabId) {
    auto e = registered_engineering();
    return e && cancel_engineering_continuation(*e, tabId);
  };
  link.emitState = [](const std::string& tabId) {
    if (auto e = registered_engineering()) emit_engineering_state(*e, tabId);
  };
  terminals::set_engineering_link(std::move(link));
}

}  // namespace quelt_lib::engineering
