#include "imagen/worker.hpp"

#include "core/text.hpp"

namespace quelt_lib::imagen {

void run_imagen_job(ImagenJob) {}

std::string images_api_base_url(std::string_view baseUrl) {
  std::string_view s = core::text::trim(baseUrl);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (s.ends_with("/v1")) return std::string(s);
  return std::string(s) + "/v1";
}

core::Result<std::optional<core::json::ordered_json>> merge_extra_body(std::string_view text) {
  std::string_view s = core::text::trim(text);
  if (s.empty()) return std::optional<core::json::ordered_json>{};
  auto value = core::json::parse(s);
  if (!value) return core::fail(kExtraBodyInvalid + value.error());
  if (!value->is_object()) return core::fail(kExtraBodyNotObject);
  return std::optional<core::json::ordered_json>{core::json::to_nlohmann(*value)};
}

}  // namespace quelt_lib::imagen
