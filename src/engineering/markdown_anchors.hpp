// Whether a Markdown document of the project still points at things that exist: its local links
// (with heading or line fragments) and its code spans naming a Markdown file or `path::symbol`.
// Symbols are confirmed by parsing the source file itself, so no code index is needed.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"
#include "core/result.hpp"
#include "engineering/common/messages.hpp"

namespace quelt_lib::engineering {

inline constexpr const char* kNotProjectMarkdown = "请输入本项目 Markdown 文件";
inline constexpr const char* kDocumentOutsideProject = "文档越出项目";
inline constexpr const char* kFileOverLimit = "文件超过 2 MiB 检查上限";
inline constexpr size_t kMaxCheckedFileBytes = 2097152;
inline constexpr size_t kMaxAnchorChecks = 500;

// {path, checks: [{line, anchor, status, detail}], truncated}; fails only for the document.
core::Result<core::json::ordered_json> check_markdown_anchors(const std::string& projectRoot,
                                                              const core::json::Value& arguments);

// The (status, detail) of a Markdown file and an optional heading or line fragment.
std::pair<std::string, std::string> check_markdown_target(const std::filesystem::path& file, std::string_view fragment);

// The last component is a plain name whose extension is md or markdown, in any ASCII case.
bool is_markdown_path(std::string_view path);

// At most 2 MiB of UTF-8 text of a regular file, opened without blocking (a FIFO cannot hang it).
core::Result<std::string> read_text_file_limited(const std::filesystem::path& path);

// The heading's anchor: full lower-case mapping per character, spaces as "-", only letters,
// digits, "-" and "_" kept.
std::string heading_slug(std::string_view text);

}  // namespace quelt_lib::engineering
