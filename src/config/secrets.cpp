/*
 * Gives credentials their stored or masked form and resolves what comes back. One mask function
 * serves both directions, so a mask returned unchanged is recognised.
 */
#include "config/secrets.hpp"

#include "core/text.hpp"

namespace quelt_lib {

namespace {

// Below this the last four characters would give away too much of the secret.
constexpr size_t kShortSecret = 12;
constexpr size_t kShownTail = 4;

}  // namespace

std::string mask_secret(std::string_view secret) {
  const std::u32string cps = core::text::code_points(core::text::trim(secret));
  const size_t n = cps.size();
  if (n == 0) return "";
  if (n < kShortSecret) return kSecretSetMark;
  std::string out = "\u2022\u2022\u2022\u2022";
  // For 20 code points this appends 16 to 19. The short-secret test above keeps the subtraction
  // from wrapping below zero.
  for (size_t i = n - kShownTail; i < n; ++i) core::text::append_utf8(out, cps[i]);
  return out;
}

void write_secret(core::json::ordered_json& j, std::string_view name, const std::string& secret, SecretForm form) {
  const std::string key(name);
  if (form == SecretForm::Stored) {
    j[key] = secret;
    return;
  }
  std::string capital = key;
  if (!capital.empty() && capital[0] >= 'a' && capital[0] <= 'z') capital[0] = char(capital[0] - 'a' + 'A');
  // The empty value keeps the key present, so masked and stored objects share it.
  j[key] = "";
  j["has" + capital] = !core::text::is_blank(secret);
  j[key + "Mask"] = mask_secret(secret);
}

std::string kept_secret(std::string_view incoming, const std::string& stored) {
  const std::string_view text = core::text::trim(incoming);
  // Blank means unchanged, so a credential cannot be cleared this way.
  if (text.empty()) return stored;
  if (!core::text::is_blank(stored) && text == mask_secret(stored)) return stored;
  return std::string(text);
}

}  // namespace quelt_lib
