/*
 * A background thread compares the revision stored with each batch's results with a fresh proof of
 * its folder and marks outcomes that no longer match. Each pass works on copied items, so the
 * proofs run while other code may change the tabs, and every item is looked up again before it is
 * marked. Listeners are told only when an outcome really changed.
 */
#include "engineering/reproof.hpp"

#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/thread.hpp"
#include "engineering/checks/acceptance.hpp"
#include "state/state_registry.hpp"

namespace quelt_lib::engineering {

namespace fs = std::filesystem;

namespace {

// Holds copies, not references, because the record may be changed or removed while the proof runs.
struct WatchedItem {
  std::string tabId;
  fs::path root;
  std::string batchId;
  std::string revision;
};

std::vector<WatchedItem> watched_items(Engineering& engineering) {
  std::vector<WatchedItem> items;
  std::lock_guard lock(engineering.tabs.mu);
  for (const auto& [tabId, record] : engineering.tabs.value) {
    if (!record.batch) continue;
    const EngineeringBatch& batch = *record.batch;
    // Each batch yields at most one item; the review's revision is watched only when the
    // verification has none.
    const std::optional<std::string>& revision =
        batch.verification.revision ? batch.verification.revision : batch.review.revision;
    if (revision) items.push_back({tabId, fs::path(record.root), batch.batchId, *revision});
  }
  return items;
}

// True when a result was replaced.
bool mark_item_stale(Engineering& engineering, const WatchedItem& item) {
  std::lock_guard lock(engineering.tabs.mu);
  auto it = engineering.tabs.value.find(item.tabId);
  if (it == engineering.tabs.value.end() || !it->second.batch || it->second.batch->batchId != item.batchId) {
    return false;
  }
  EngineeringBatch& batch = *it->second.batch;
  bool changed = false;
  // Both outcomes are tested, so a verification and a review of the same revision turn stale
  // together, with one state event.
  for (CheckOutcome* outcome : {&batch.verification, &batch.review}) {
    if (outcome->revision == item.revision) {
      mark_outcome_stale(*outcome);
      changed = true;
    }
  }
  return changed;
}

}  // namespace

void watch_engineering_results(Engineering& engineering, const VersionProof& proof) {
  // fs::path compares component by component, so two spellings of one folder share a proof.
  std::map<fs::path, std::optional<std::string>> proofs;
  for (const WatchedItem& item : watched_items(engineering)) {
    auto found = proofs.find(item.root);
    if (found == proofs.end()) {
      core::Result<std::string> version = proof(item.root);
      // A failed proof is kept as nullopt, which equals no revision. It is remembered as well, so
      // a failing folder is tried once per pass, not once per tab.
      found = proofs.emplace(item.root, version ? std::optional<std::string>(*version) : std::nullopt).first;
    }
    if (found->second == item.revision) continue;
    // The event is emitted after mark_item_stale has released the tabs lock.
    if (mark_item_stale(engineering, item)) emit_engineering_state(engineering, item.tabId);
  }
}

void watch_engineering_results(Engineering& engineering) {
  watch_engineering_results(engineering, checks::prove_worktree_version);
}

core::Status engineering_background_task() {
  static std::once_flag once;
  core::Status started;
  std::call_once(once, [&] {
    started = core::spawn_named_detached("quelt-eng-reproof", [] {
      for (;;) {
        std::this_thread::sleep_for(kReproofInterval);
        try {
          // Looked up anew in every round, so a round that finds no Engineering simply does
          // nothing.
          if (auto engineering = app_registry().try_get<Engineering>()) watch_engineering_results(*engineering);
        } catch (const std::exception&) {
          // A failed pass is forgotten; the next one starts afresh.
        }
      }
    });
  });
  return started;
}

}  // namespace quelt_lib::engineering
