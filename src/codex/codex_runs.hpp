// Delegated coding runs: the open agy delegation draft of each terminal and the task keys in use.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace quelt_lib::codex {

struct DelegationDraft {
  std::string draftId;
  std::string taskKey;
};

// One lock over both tables; filled and emptied by the delegation commands.
struct CodexRuns {
  std::mutex mu;
  std::unordered_map<std::string, DelegationDraft> drafts;  // tab id -> its open draft
  std::unordered_set<std::string> tasks;  // task keys with an open draft or already submitted
};

}  // namespace quelt_lib::codex
