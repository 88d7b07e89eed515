/*
 * Builds addresses in the embedded front end's origin and tells whether a URI belongs to it, by
 * comparing scheme and authority as text.
 */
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

}  // namespace quelt_lib::platform
