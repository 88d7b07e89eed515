#include "imagen/gemini.hpp"

#include "core/text.hpp"

namespace quelt_lib::imagen {

namespace {

std::string_view without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string gemini_model_url(std::string_view baseUrl) {
  std::string_view s = without_trailing_slashes(core::text::trim(baseUrl));
  if (size_t at = s.find("/models/"); at != std::string_view::npos) {
    s = without_trailing_slashes(s.substr(0, at));
  } else if (s.ends_with("/models")) {
    s = without_trailing_slashes(s.substr(0, s.size() - std::string_view("/models").size()));
  }
  if (s.find("/publishers/google") != std::string_view::npos) return std::string(s);
  if (s.ends_with("/v1beta")) return std::string(s);
  if (s.ends_with("/v1")) return std::string(s.substr(0, s.size() - 3)) + "/v1beta";
  return std::string(s) + "/v1beta";
}

}  // namespace quelt_lib::imagen
