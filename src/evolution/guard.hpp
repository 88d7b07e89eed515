// The red line of every asset that evolution or a lesson tool writes: the one relative form of an
// asset path, and the folders, file types, names and phrases that a write may never touch. Pure:
// any thread.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quelt_lib::evolution {

inline constexpr const char* kAssetPathInvalid = "非法资产相对路径：";
inline constexpr const char* kAssetTooLarge = "资产内容超过 256KB 上限，已拒绝写入。";
inline constexpr const char* kAssetOutsideFolders = "红线拦截：资产路径不在受控进化目录内（";
inline constexpr const char* kAssetNotText = "红线拦截：仅允许管理 Markdown / 文本格式的技能、提示词与规则资产。";
inline constexpr const char* kAssetProtected = "红线拦截：禁止进化内核修改受保护的安全/隔离/发布规则路径（命中：";
inline constexpr const char* kAssetDangerous = "红线拦截：候选资产包含禁止的权限绕过或危险指令（命中：";

inline constexpr size_t kMaxAssetBytes = 262144;

// The folders whose Markdown and text files are assets, in the order discovery walks them.
inline constexpr std::array<std::string_view, 7> kControlledFolders = {
    ".claude/skills/", ".claude/agents/", ".agents/skills/", ".agents/agents/",
    ".agents/workflows/", ".quelt/rules/", ".quelt/skills/"};

// The one canonical relative form of an asset path: trimmed, "\" read as "/", leading "./" pieces
// dropped; refused when empty, absolute, holding ":" or NUL, or with an empty, "." or ".." part.
core::Result<std::string> normalize_relative_path(std::string_view path);

// The normalised path when the asset may be written. Checked in this order: path form, size,
// controlled folder, extension, protected names, danger phrases; the first refusal decides.
core::Result<std::string> evolution_red_line_check(std::string_view relativePath, std::string_view content);

}  // namespace quelt_lib::evolution
