#include "platform/web_origin.hpp"

#include "core/text.hpp"

namespace quelt_lib::platform {

std::string app_url(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return std::string(kAppScheme) + "://" + kAppHost + "/" + std::string(path);
}

bool is_app_uri(std::string_view uri) {
  std::string_view scheme(kAppScheme);
  if (uri.size() < scheme.size() + 3) return false;
  if (!core::text::ascii_iequals(uri.substr(0, scheme.size()), scheme)) return false;
  if (uri.substr(scheme.size(), 3) != "://") return false;
  std::string_view rest = uri.substr(scheme.size() + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // "quelt://localhost@elsewhere" and "quelt://localhost:1" are other authorities, not ours.
  return core::text::ascii_iequals(authority, kAppHost);
}

bool tokens_equal(std::string_view expected, std::string_view given) {
  if (expected.empty() || expected.size() != given.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    diff |= static_cast<unsigned char>(expected[i] ^ given[i]);
  }
  return diff == 0;
}

}  // namespace quelt_lib::platform
