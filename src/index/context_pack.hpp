// A short digest of a project's code index for a list of scope paths and a goal, cut to a budget
// of estimated model tokens: the outline of the scope files, their import boundary and the
// definitions that match words of the goal. Read-only.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/sqlite.hpp"

namespace quelt_lib::index {

inline constexpr uint64_t kPackBudget = 3600;
inline constexpr const char* kPackUnregistered = "目标项目未登记，拒绝读取代码上下文。";

struct ContextPack {
  std::string text;
  uint64_t estimatedTokens = 0;
  uint64_t elapsedMs = 0;
  uint64_t filesIncluded = 0;
  uint64_t symbolsIncluded = 0;
  bool truncated = false;
};
core::json::ordered_json context_pack_json(const ContextPack& pack);

// The pack from the project's index as the path is written; the empty pack when it has none.
ContextPack context_pack_for_project(const std::string& projectPath, const std::vector<std::string>& scope,
                                     const std::string& goal);
ContextPack build_context_pack(core::sqlite::Db& conn, const std::vector<std::string>& scope, const std::string& goal);

// ceil(a / 4) + ceil(2n / 3): a the characters below U+0080, n the others.
uint64_t estimate_pack_tokens(std::string_view text);
// Appends `line` and a newline when its cost (the estimate plus 1) still fits the budget;
// otherwise sets `truncated` and leaves the buffer as it was.
bool append_pack_line(uint64_t budget, std::string& buffer, uint64_t& used, bool& truncated, std::string_view line);
// White space runs become one space; more than 110 characters are cut to 107 and "...".
std::string normalize_pack_signature(std::string_view signature);
// ASCII letters, digits and "_" make tokens; every other character ends one. At most 8 kept.
std::vector<std::string> goal_keywords(std::string_view goal);
void push_goal_keyword(std::string_view token, std::set<std::string>& seen, std::vector<std::string>& keywords);

}  // namespace quelt_lib::index
