// The two texts a delivery run hands to its agents: the implementer prompt, rebuilt before every
// implementation cycle, and the review brief that the acceptance runner and the reviewer read as
// the task description. Their bytes are fixed: agents and review cards are matched against them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engineering/delivery/records.hpp"
#include "index/context_pack.hpp"

namespace quelt_lib::engineering::delivery {

inline constexpr size_t kFeedbackChars = 8000;

// The parts with `separator` between them.
std::string join_texts(const std::vector<std::string>& parts, std::string_view separator);

// "{goal}\n允许路径：…\n验收命令：…", the acceptance items and the handoff note when there are any.
std::string review_brief(const Record& record);

// The whole prompt for `worktree` (the run's canonical folder); `pack` is the project's code
// structure digest, left out when its text is empty.
std::string implementer_prompt(const Record& record, const std::filesystem::path& worktree,
                               const index::ContextPack& pack);

}  // namespace quelt_lib::engineering::delivery
