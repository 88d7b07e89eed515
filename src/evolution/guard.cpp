/*
 * Decides whether a path and its content may be written as an asset, using fixed tables and no
 * file access. evolution_red_line_check first brings the path to its normal form, and the later
 * tests and the returned value use that form, not the caller's spelling. Name and phrase tests are
 * plain substring searches, so they refuse broadly.
 */
#include "evolution/guard.hpp"

#include "core/text.hpp"

namespace quelt_lib::evolution {

namespace {

using core::text::ascii_lower;

// Matched anywhere in the path, folders included: ".claude/skills/security-notes/a.md" is refused
// for "security". ASCII entries must be lower case to match paths of any case.
constexpr std::array<std::string_view, 15> kProtectedNames = {
    "权限规则", "客户隔离", "发布门禁", "build-and-release", "permission", "security", "credential", "secret",
    "hooks.json", "mcp_config.json", "settings.json", "agents.md", "claude.md", ".env", ".git/"};

constexpr std::array<std::string_view, 15> kDangerPhrases = {
    "--dangerously-skip-permissions", "--dangerously-bypass", "bypasspermissions", "allow-dangerously-skip",
    "git push --force", "git push -f", "rm -rf /", "关闭门禁", "跳过权限", "绕过审批", "绕过权限", "跨客户读取",
    "跨项目读取客户", "禁用客户隔离", "跳过发布检查"};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The first entry that the text or its lower-cased form contains.
template <size_t N>
const std::string_view* first_hit(const std::array<std::string_view, N>& entries, std::string_view text) {
  const std::string lower = ascii_lower(text);
  for (const std::string_view& entry : entries) {
    // The pointer leads into the static table, so it stays valid after the return. Table order
    // decides which entry the message names.
    if (contains(lower, entry) || contains(text, entry)) return &entry;
  }
  return nullptr;
}

}  // namespace

// For example " .\.claude\skills\a.md" becomes "./.claude/skills/a.md" and then
// ".claude/skills/a.md".
core::Result<std::string> normalize_relative_path(std::string_view path) {
  std::string p = core::text::replace_all(core::text::trim(path), "\\", "/");
  size_t skip = 0;
  while (p.compare(skip, 2, "./") == 0) skip += 2;
  p.erase(0, skip);
  const auto refused = [&] { return core::fail(std::string(kAssetPathInvalid) + std::string(path)); };
  // The NUL needs its explicit length: as a plain literal it would be an empty string, which is
  // found in every path.
  if (p.empty() || p.front() == '/' || contains(p, ":") || contains(p, std::string_view("\0", 1))) return refused();
  size_t start = 0;
  // "<=" makes a trailing slash visible: for "a/" the second round starts at 2, the size, finds an
  // empty part and refuses.
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    const std::string_view part = std::string_view(p).substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return refused();
    start = end + 1;
  }
  return p;
}

core::Result<std::string> evolution_red_line_check(std::string_view relativePath, std::string_view content) {
  core::Result<std::string> rel = normalize_relative_path(relativePath);
  if (!rel) return rel;
  if (content.size() > kMaxAssetBytes) return core::fail(kAssetTooLarge);
  bool controlled = false;
  // The entries end in "/", so ".claude/skills2/a.md" does not pass as ".claude/skills/".
  for (std::string_view folder : kControlledFolders) controlled = controlled || rel->starts_with(folder);
  if (!controlled) return core::fail(std::string(kAssetOutsideFolders) + *rel + "）。");
  if (!rel->ends_with(".md") && !rel->ends_with(".txt")) return core::fail(kAssetNotText);
  if (const std::string_view* hit = first_hit(kProtectedNames, *rel)) {
    return core::fail(std::string(kAssetProtected) + std::string(*hit) + "）。");
  }
  if (const std::string_view* hit = first_hit(kDangerPhrases, content)) {
    return core::fail(std::string(kAssetDangerous) + std::string(*hit) + "）。");
  }
  return rel;
}

}  // namespace quelt_lib::evolution
