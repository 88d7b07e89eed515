#include "engineering/conclusion_hygiene.hpp"

#include <array>

#include "core/lines.hpp"
#include "core/text.hpp"
#include "evolution/secret_prefixes.hpp"

namespace quelt_lib::engineering {

namespace {

using core::text::ascii_lower;

using evolution::kAwsAccessKeyIdPrefix;
using evolution::kGithubClassicTokenPrefix;
using evolution::kGithubFineGrainedTokenPrefix;
using evolution::kOpenAiSecretKeyPrefix;
using evolution::kOpenSshKeyMarker;

// Tested in this order against the lower-cased line.
constexpr std::array<std::string_view, 25> kRiskyWords = {
    "token", "authorization", "bearer ", "password", "passwd", "secret", "api_key", "apikey", "api-key",
    "access_key", "cookie", kOpenAiSecretKeyPrefix, kGithubClassicTokenPrefix, kGithubFineGrainedTokenPrefix,
    kAwsAccessKeyIdPrefix, "密码", "密钥", "令牌", "口令", "://", "@", "/users/", "/home/", ":\\", "\\\\"};

// Payment-service secret and restricted keys.
constexpr std::array<std::string_view, 4> kSecretKeyPrefixes = {"sk_live_", "rk_live_", "sk_test_", "rk_test_"};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '/' || c == '_';
}

// Base64 keys (an AWS secret key, a PEM line) also hold "+" and "=".
bool is_key_char(char c) { return is_token_char(c) || c == '+' || c == '='; }

template <class IsPart>
bool has_segment(std::string_view line, IsPart is_part, size_t (*measure)(std::string_view), size_t at_least) {
  size_t start = 0;
  while (start <= line.size()) {
    size_t end = start;
    while (end < line.size() && is_part(line[end])) ++end;
    if (measure(line.substr(start, end - start)) >= at_least) return true;
    start = end + 1;
  }
  return false;
}

// A segment of 32 or more key characters, or a run of token characters reading as a dotted
// address of 4+ numbers ("+" still ends an address run: "1.2.+3.4" is not one).
bool has_machine_token(std::string_view line) {
  return has_segment(line, is_key_char, [](std::string_view s) { return s.size(); }, 32) ||
         has_segment(line, is_token_char, core::text::octet_pieces, 4);
}

// A keyword followed by optional blanks and ":" or "=" ("pwd=…", "pass: …").
bool has_assignment(std::string_view lower, std::string_view word) {
  for (size_t at = lower.find(word); at != std::string_view::npos; at = lower.find(word, at + 1)) {
    size_t i = at + word.size();
    while (i < lower.size() && (lower[i] == ' ' || lower[i] == '\t')) ++i;
    if (i < lower.size() && (lower[i] == ':' || lower[i] == '=')) return true;
  }
  return false;
}

// "Basic " and a credential of 8 or more key characters.
bool has_basic_credential(std::string_view lower) {
  constexpr std::string_view kBasic = "basic ";
  for (size_t at = lower.find(kBasic); at != std::string_view::npos; at = lower.find(kBasic, at + 1)) {
    size_t i = at + kBasic.size();
    while (i < lower.size() && lower[i] == ' ') ++i;
    size_t end = i;
    while (end < lower.size() && is_key_char(lower[end])) ++end;
    if (end - i >= 8) return true;
  }
  return false;
}

// Chat-bot tokens: "xox" and a kind letter, then "-" ("xoxb-…").
bool has_chat_token(std::string_view lower) {
  for (size_t at = lower.find("xox"); at != std::string_view::npos; at = lower.find("xox", at + 1)) {
    if (at + 4 < lower.size() && std::string_view("abeprs").find(lower[at + 3]) != std::string_view::npos &&
        lower[at + 4] == '-') {
      return true;
    }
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
  if (has_control_other_than_tab(line)) return true;
  // Matched on the folded form, so full-width letters and zero-width splits hide nothing.
  const std::string folded = core::text::fold_compatibility(line);
  const std::string lower = ascii_lower(folded);
  for (std::string_view word : kRiskyWords) {
    if (contains(lower, word)) return true;
  }
  for (std::string_view word : kSecretKeyPrefixes) {
    if (contains(lower, word)) return true;
  }
  return has_assignment(lower, "pwd") || has_assignment(lower, "pass") || has_basic_credential(lower) ||
         has_chat_token(lower) || has_machine_token(folded);
}

bool is_pem_marker(std::string_view line, std::string_view kind) {
  const std::string lower = ascii_lower(core::text::trim(line));
  return lower.starts_with("-----") && lower.find(kind) == 5;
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
  bool inPemBlock = false;  // a PEM body's lines are masked whole, short last line included
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    if (is_pem_marker(lines[i], "begin ")) inPemBlock = true;
    const bool masked = inPemBlock || must_mask(lines[i]);
    if (inPemBlock && is_pem_marker(lines[i], "end ")) inPemBlock = false;
    out += masked ? std::string_view(kMaskedLine) : lines[i];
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

}  // namespace quelt_lib::engineering
