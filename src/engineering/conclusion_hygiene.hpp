// What the system may remember and rewrite on its own: a conclusion is cleaned of credentials,
// personal paths, addresses and machine tokens before it enters the project memory, and an asset
// that a lesson tool or evolution writes stays inside the red line. Pure: any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "evolution/review_store.hpp"

namespace quelt_lib::engineering {

inline constexpr const char* kMaskedLine = evolution::kRedacted;
inline constexpr const char* kConclusionLength = "请输入 1 至 2000 字的结论";
inline constexpr const char* kConclusionHasPrivateKey = "结论中包含私钥，请移除后重试";
inline constexpr const char* kAssetPathInvalid = "非法资产相对路径：";
inline constexpr const char* kAssetTooLarge = "资产内容超过 256KB 上限，已拒绝写入。";
inline constexpr const char* kAssetOutsideFolders = "红线拦截：资产路径不在受控进化目录内（";
inline constexpr const char* kAssetNotText = "红线拦截：仅允许管理 Markdown / 文本格式的技能、提示词与规则资产。";
inline constexpr const char* kAssetProtected = "红线拦截：禁止进化内核修改受保护的安全/隔离/发布规则路径（命中：";
inline constexpr const char* kAssetDangerous = "红线拦截：候选资产包含禁止的权限绕过或危险指令（命中：";

inline constexpr size_t kMaxConclusionChars = 2000;
inline constexpr size_t kMaxAssetBytes = 262144;

// The trimmed text with every risky line replaced as a whole by kMaskedLine, lines joined by "\n"
// ("\r" line ends dropped). Refuses an empty or over-long text and any private key.
core::Result<std::string> check_conclusion_text(std::string_view text);

// The lines of a conclusion: split at "\n", a "\r" before it dropped; empty lines count.
std::vector<std::string_view> conclusion_lines(std::string_view text);
// The first line, trimmed, that is neither empty nor kMaskedLine: what is left worth keeping.
std::optional<std::string> first_kept_line(std::string_view text);

// The one canonical relative form of an asset path: trimmed, "\" read as "/", leading "./" pieces
// dropped; refused when empty, absolute, holding ":" or NUL, or with an empty, "." or ".." part.
core::Result<std::string> normalize_relative_path(std::string_view path);

// The normalised path when the asset may be written. Checked in this order: path form, size,
// controlled folder, extension, protected names, danger phrases; the first refusal decides.
core::Result<std::string> evolution_red_line_check(std::string_view relativePath, std::string_view content);

}  // namespace quelt_lib::engineering
