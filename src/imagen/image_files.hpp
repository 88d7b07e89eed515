// Pictures for the image page, always as base64 text: generated images with their cached
// thumbnails, and reference images added from a file, from data the page holds, or by link.
// Every function here may decode or encode images: the commands run them on the async pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "imagen/imagen_state.hpp"

namespace quelt_lib::imagen {

inline constexpr const char* kNoSuchImage = "图片不存在: #";
inline constexpr const char* kRefPathEmpty = "文件路径不能为空";
inline constexpr const char* kRefFileReadFailed = "读取文件失败: ";
inline constexpr const char* kRefDecodeFailed = "图片解码失败: ";
inline constexpr const char* kRefUrlScheme = "仅支持 http:// 或 https:// 图片链接";
inline constexpr const char* kRefMissing = "参考图不存在: ";
inline constexpr const char* kRefOutside = "拒绝访问：目标路径不在文生图素材目录内";

// Longest side and JPEG quality of each view.
inline constexpr uint32_t kLargeEdge = 2048;
inline constexpr int kLargeQuality = 90;
inline constexpr uint32_t kThumbEdge = 512;
inline constexpr int kThumbQuality = 80;
inline constexpr uint32_t kRefThumbEdge = 320;
inline constexpr int kRefThumbQuality = 82;

// `<app data dir>/imagen/thumbs`.
std::filesystem::path imagen_thumbs_dir();

// `<thumbs>/<taskId>-<index>.jpg`; nothing for an id that is not one plain file-name part, whose
// name could reach outside the folder.
std::optional<std::filesystem::path> imagen_thumb_path(const std::string& taskId, size_t index);

// The answer of imagen_read_image and imagen_read_ref_image.
struct ImagenImageData {
  std::string base64;
  std::string mime;
  std::string path;
};

// imagen_read_image: the generated image scaled to 2048 at most.
core::Result<ImagenImageData> read_task_image(ImagenState& state, const std::string& taskId, size_t index);

// imagen_thumbnail: "data:image/jpeg;base64,…" of the cached 512 thumbnail, built on the first
// call (written whole or not at all) and served from the cache after that, whatever the source
// does. The prefix says jpeg also for the PNG of a picture with alpha.
core::Result<std::string> task_thumbnail(ImagenState& state, const std::string& taskId, size_t index);

// imagen_add_ref_file: an absolute path; a file past the store's limit is refused by its size,
// never read whole.
core::Result<ImagenRefImage> add_ref_file(std::string_view path);
// imagen_add_ref_bytes: plain base64 or a data URL.
core::Result<ImagenRefImage> add_ref_bytes(std::string_view name, std::string_view base64);
// imagen_add_ref_url: the link trimmed, http or https in lower case only.
core::Result<ImagenRefImage> add_ref_url(std::string_view url);

// The canonical path when it lies in the reference or the generated-image folder, compared by
// whole components after resolving links.
core::Result<std::filesystem::path> resolve_ref_path(std::string_view path);

// imagen_ref_thumbnail: "data:<mime>;base64,…" at 320, not cached.
core::Result<std::string> ref_thumbnail(std::string_view path);
// imagen_read_ref_image: at 2048.
core::Result<ImagenImageData> read_ref_image(std::string_view path);

}  // namespace quelt_lib::imagen
