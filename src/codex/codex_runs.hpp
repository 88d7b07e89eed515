// Delegated coding runs: the open agy delegation draft of each terminal and the tasks in use.
#pragma once

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

namespace quelt_lib::codex {

// A delegated task: the canonical project folder (compared component by component) and the task
// text, trimmed, with each line's trailing white space and carriage return dropped.
struct DelegationKey {
  std::filesystem::path project;
  std::string task;
  auto operator<=>(const DelegationKey&) const = default;
};

struct DelegationDraft {
  std::string draftId;
  DelegationKey key;
};

// One lock over both tables; filled and emptied by the delegation commands.
struct CodexRuns {
  std::mutex mu;
  std::unordered_map<std::string, DelegationDraft> drafts;  // tab id -> its open draft
  std::set<DelegationKey> tasks;  // keys with an open draft or already submitted
};

}  // namespace quelt_lib::codex
