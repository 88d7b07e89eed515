// Reference images: local pictures sent along with a prompt are copied into `imagen/refs/`, one
// file per distinct content, named by its hash, so that a task outlives its source file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "imagen/imagen_state.hpp"

namespace quelt_lib::imagen {

inline constexpr size_t kMaxRefImageBytes = 24u * 1024 * 1024;

inline constexpr const char* kRefEmpty = "参考图内容为空";
inline constexpr const char* kRefTooLarge = "参考图超过体积上限（最大 24 MB）";
// Followed by the file's path or name.
inline constexpr const char* kRefNotImage = "参考图不是 PNG、JPEG、WebP 或 GIF 图片，已拒绝：";
inline constexpr const char* kRefDirFailed = "创建参考图目录失败: ";
inline constexpr const char* kRefSaveFailed = "保存参考图失败: ";

// `<app data dir>/imagen/refs`.
std::filesystem::path imagen_refs_dir();

// The MIME type told by the content's first bytes (PNG when nothing else fits).
std::string mime_for_image_path(std::string_view bytes);

// PNG, JPEG, WebP or GIF by the first bytes.
bool is_ref_image_content(std::string_view bytes);

// Refuses what is no image by its first bytes (it would be sent to the provider as one), then
// stores the content under `<hash>.<ext>` unless a file of that name is there already (written
// through a temporary name, so an interrupted write leaves nothing under the final one), and
// describes it. `name` is the path or name the caller knows the picture by.
core::Result<ImagenRefImage> store_ref_image(std::string_view bytes, std::string_view name);

// A reference by link: nothing is fetched here. The id is "url_" and ten characters of a new UUID,
// the name the link's last segment before any "?" (48 characters at most, "remote-image.png" when
// empty). `url` is taken as it is.
ImagenRefImage remote_ref_image(const std::string& url);

}  // namespace quelt_lib::imagen
