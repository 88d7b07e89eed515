#include "engineering/conclusion_hygiene.hpp"

#include <array>

#include "core/lines.hpp"
#include "core/text.hpp"

namespace quelt_lib::engineering {

namespace {

using core::text::ascii_lower;

// The public prefixes of vendors' tokens, lower-cased as the lines they are looked for in.
constexpr std::string_view kOpenAiSecretKeyPrefix = "sk-";
constexpr std::string_view kGithubClassicTokenPrefix = "ghp_";
constexpr std::string_view kGithubFineGrainedTokenPrefix = "github_pat_";
constexpr std::string_view kAwsAccessKeyIdPrefix = "akia";
// The marker line of an OpenSSH private-key block, lower-cased, without its dashes.
constexpr std::string_view kOpenSshKeyMarker = "begin openssh";

// Tested in this order against the lower-cased line.
constexpr std::array<std::string_view, 25> kRiskyWords = {
    "token", "authorization", "bearer ", "password", "passwd", "secret", "api_key", "apikey", "api-key",
    "access_key", "cookie", kOpenAiSecretKeyPrefix, kGithubClassicTokenPrefix, kGithubFineGrainedTokenPrefix,
    kAwsAccessKeyIdPrefix, "密码", "密钥", "令牌", "口令", "://", "@", "/users/", "/home/", ":\\", "\\\\"};

constexpr std::array<std::string_view, 7> kControlledFolders = {
    ".quelt/rules/", ".quelt/skills/", ".claude/skills/", ".claude/agents/",
    ".agents/skills/", ".agents/agents/", ".agents/workflows/"};

constexpr std::array<std::string_view, 15> kProtectedNames = {
    "权限规则", "客户隔离", "发布门禁", "build-and-release", "permission", "security", "credential", "secret",
    "hooks.json", "mcp_config.json", "settings.json", "agents.md", "claude.md", ".env", ".git/"};

constexpr std::array<std::string_view, 15> kDangerPhrases = {
    "--dangerously-skip-permissions", "--dangerously-bypass", "bypasspermissions", "allow-dangerously-skip",
    "git push --force", "git push -f", "rm -rf /", "关闭门禁", "跳过权限", "绕过审批", "绕过权限", "跨客户读取",
    "跨项目读取客户", "禁用客户隔离", "跳过发布检查"};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '/' || c == '_';
}

// A segment of 32 or more token characters, or one reading as a dotted address of 4+ numbers.
bool has_machine_token(std::string_view line) {
  size_t start = 0;
  while (start <= line.size()) {
    size_t end = start;
    while (end < line.size() && is_token_char(line[end])) ++end;
    const std::string_view segment = line.substr(start, end - start);
    if (segment.size() > 31 || core::text::octet_pieces(segment) >= 4) return true;
    start = end + 1;
  }
  return false;
}

bool has_control_other_than_tab(std::string_view line) {
  for (char32_t cp : core::text::code_points(line)) {
    if ((cp <= 0x1f && cp != 0x09) || (cp >= 0x7f && cp <= 0x9f)) return true;
  }
  return false;
}

bool must_mask(std::string_view line) {
  const std::string lower = ascii_lower(line);
  for (std::string_view word : kRiskyWords) {
    if (contains(lower, word)) return true;
  }
  return has_control_other_than_tab(line) || has_machine_token(line);
}

// The first entry that the text or its lower-cased form contains.
template <size_t N>
const std::string_view* first_hit(const std::array<std::string_view, N>& entries, std::string_view text) {
  const std::string lower = ascii_lower(text);
  for (const std::string_view& entry : entries) {
    if (contains(lower, entry) || contains(text, entry)) return &entry;
  }
  return nullptr;
}

}  // namespace

core::Result<std::string> check_conclusion_text(std::string_view text) {
  const std::string_view t = core::text::trim(text);
  if (t.empty() || core::text::char_count(t) > kMaxConclusionChars) return core::fail(kConclusionLength);
  const std::string lower = ascii_lower(t);
  if (contains(lower, "private key") || contains(lower, kOpenSshKeyMarker)) {
    return core::fail(kConclusionHasPrivateKey);
  }
  std::string out;
  out.reserve(t.size());
  const std::vector<std::string_view> lines = conclusion_lines(t);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += must_mask(lines[i]) ? std::string_view(kMaskedLine) : lines[i];
  }
  return out;
}

std::vector<std::string_view> conclusion_lines(std::string_view text) {
  return core::text::split_lines(text, core::text::LastLine::KeepEmpty);
}

std::optional<std::string> first_kept_line(std::string_view text) {
  for (std::string_view line : conclusion_lines(text)) {
    line = core::text::trim(line);
    if (!line.empty() && line != kMaskedLine) return std::string(line);
  }
  return std::nullopt;
}

core::Result<std::string> normalize_relative_path(std::string_view path) {
  std::string p = core::text::replace_all(core::text::trim(path), "\\", "/");
  size_t skip = 0;
  while (p.compare(skip, 2, "./") == 0) skip += 2;
  p.erase(0, skip);
  const auto refused = [&] { return core::fail(std::string(kAssetPathInvalid) + std::string(path)); };
  if (p.empty() || p.front() == '/' || contains(p, ":") || contains(p, std::string_view("\0", 1))) return refused();
  size_t start = 0;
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

}  // namespace quelt_lib::engineering
