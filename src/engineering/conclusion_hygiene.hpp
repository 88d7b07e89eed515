// What the system may remember on its own: a conclusion is cleaned of credentials, personal
// paths, addresses and machine tokens before it enters the project memory (the red line for
// written assets is evolution/guard.hpp). Pure: any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "evolution/guard.hpp"
#include "evolution/review_store.hpp"

namespace quelt_lib::engineering {

inline constexpr const char* kMaskedLine = evolution::kRedacted;
inline constexpr const char* kConclusionLength = "请输入 1 至 2000 字的结论";
inline constexpr const char* kConclusionHasPrivateKey = "结论中包含私钥，请移除后重试";

inline constexpr size_t kMaxConclusionChars = 2000;

// The trimmed text with every risky line replaced as a whole by kMaskedLine, lines joined by "\n"
// ("\r" line ends dropped). Refuses an empty or over-long text and any private key.
core::Result<std::string> check_conclusion_text(std::string_view text);

// The lines of a conclusion: split at "\n", a "\r" before it dropped; empty lines count.
std::vector<std::string_view> conclusion_lines(std::string_view text);
// The first line, trimmed, that is neither empty nor kMaskedLine: what is left worth keeping.
std::optional<std::string> first_kept_line(std::string_view text);

}  // namespace quelt_lib::engineering
