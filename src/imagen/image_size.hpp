// Image sizes as users and agents type them: "auto", a ratio such as 16:9, or pixels such as
// 2048x2048, turned into a pixel size the providers accept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quelt_lib::imagen {

struct ResolvedImageSize {
  std::string pixels;  // "auto", or "<w>x<h>"
  uint32_t width = 0;  // 0 for "auto"
  uint32_t height = 0;
  bool clamped = false;  // the bounds changed the size
};

// Pure. Nothing when the text is none of the three forms or out of their ranges.
std::optional<ResolvedImageSize> resolve_image_size(std::string_view text);

}  // namespace quelt_lib::imagen
