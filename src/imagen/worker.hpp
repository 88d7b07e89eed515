// The generation of one image task: the job that submission hands to the task's thread, and the
// two preparations of the provider settings that submission applies first.
#pragma once

#include <filesystem>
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

// One image received from a provider; `text` holds its revised prompt or the model's words.
struct GeneratedImage {
  std::string bytes;
  std::string mime;
  std::string text;
};

// Why a provider request gave no images: the task's future `error`, and the result URLs that the
// user can still fetch (only when downloads failed).
struct ProviderFailure {
  std::string message;
  std::vector<std::string> resultUrls;
};

// The images, or the failure.
struct ProviderResult {
  std::vector<GeneratedImage> images;
  std::optional<ProviderFailure> failure;
  static ProviderResult fail(std::string message, std::vector<std::string> urls = {}) {
    return ProviderResult{{}, ProviderFailure{std::move(message), std::move(urls)}};
  }
};

inline constexpr const char* kCanceledByUser = "已手动中止";
inline constexpr const char* kTaskCanceled = "任务已取消";

// The body of the thread "imagen-<id>": waits for a slot, asks the provider, stores the images
// and the outcome.
void run_imagen_job(ImagenJob job);

// One generation at the provider, by mode; blocking.
ProviderResult imagen_provider_request(const ImagenJob& job, ImagenState& state, const std::string& taskId);

// Writes the images under imagen_images_dir() as "<task>-<i>.<ext>"; on a failure none of this
// call's files stays and the system's error is returned.
core::Result<std::vector<ImagenImage>> save_task_images(const std::string& taskId,
                                                        const std::vector<GeneratedImage>& images);

// One generation ends: `running` down by one (never below 0), one waiter woken.
void release_imagen_slot(ImagenState& state);

// `<app data dir>/imagen/images`.
std::filesystem::path imagen_images_dir();

// The OpenAI-style base: trimmed, trailing slashes dropped, "/v1" added unless it ends so.
std::string images_api_base_url(std::string_view baseUrl);

// The `extraBody` setting: blank is nothing; otherwise a JSON object or the error.
core::Result<std::optional<core::json::ordered_json>> merge_extra_body(std::string_view text);

}  // namespace quelt_lib::imagen
