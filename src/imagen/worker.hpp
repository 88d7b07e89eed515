// The generation of one image task: the job that submission hands to the task's thread, and the
// two preparations of the provider settings that submission applies first.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "imagen/imagen_state.hpp"

namespace quelt_lib::imagen {

inline constexpr const char* kExtraBodyNotObject = "自定义请求体必须是 JSON 对象";
inline constexpr const char* kExtraBodyInvalid = "自定义请求体 JSON 不合法: ";

// Everything a worker needs; every text is its own copy.
struct ImagenJob {
  std::shared_ptr<ImagenState> state;
  std::string taskId;
  std::string baseUrl;  // normalised for the mode
  std::string apiKey;   // trimmed
  std::string model;
  std::string prompt;  // the style fragment included
  std::string size;          // as requested
  std::string resolvedSize;  // "auto" or "<w>x<h>"
  std::string mode;          // "sync", "async" or "gemini"
  std::string proxyUrl;      // trimmed
  std::vector<ImagenRefImage> refImages;
  std::optional<core::json::ordered_json> extraBody;
  uint32_t n = 1;
};

// The body of the thread "imagen-<id>". Until providers are spoken to it leaves the task queued.
void run_imagen_job(ImagenJob job);

// The OpenAI-style base: trimmed, trailing slashes dropped, "/v1" added unless it ends so.
std::string images_api_base_url(std::string_view baseUrl);

// The `extraBody` setting: blank is nothing; otherwise a JSON object or the error.
core::Result<std::optional<core::json::ordered_json>> merge_extra_body(std::string_view text);

}  // namespace quelt_lib::imagen
