// Images through libvips: PNG encoding, decoding of any format it reads, and scaling. The library
// is opened at first use and never linked (linking it would make every relay start load about a
// hundred libraries).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quelt_lib::imaging {

// 8-bit RGBA pixels, row after row: width · height · 4 bytes.
struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::string pixels;
};

// Larger images are refused before their pixels are decoded.
inline constexpr uint64_t kMaxPixels = 64ull * 1024 * 1024;

// libvips opened and started; otherwise why it could not be.
core::Status available();

// 8-bit RGBA pixels, row after row, as PNG file bytes.
core::Result<std::string> encode_png_rgba(std::string_view rgba, uint32_t width, uint32_t height);

// An image file's bytes (PNG, JPEG, WebP, GIF… whatever libvips reads) as RGBA; grey and
// palette images are turned into colour, a missing alpha channel is opaque.
core::Result<RgbaImage> decode_image(std::string_view bytes);

struct ImageHeader {
  uint32_t width = 0;
  uint32_t height = 0;
};

// The pixel size from an image file's header (the format guessed from the bytes); no pixel is
// decoded.
core::Result<ImageHeader> read_image_header(std::string_view bytes);

// The MIME type told by the content's first bytes: PNG, JPEG, WebP or GIF, PNG when none fits.
std::string sniff_image_mime(std::string_view bytes);

// An image file re-encoded for display: base64 text and its MIME type.
struct ScaledImage {
  std::string data;
  std::string mime;
};

// Reads the file and shrinks it (never enlarges) so that its longer edge is at most `maxEdge`,
// decoding at the reduced size where the format allows; JPEG at `quality` without alpha, PNG with
// it. PNG, JPEG, TIFF and WebP are decoded; any other content comes back as it is, with its sniffed
// type. Fails with "读取图片失败: …" (also past kMaxPixels), "JPEG 编码失败: …", "PNG 编码失败: …".
core::Result<ScaledImage> load_image_scaled(const std::string& path, uint32_t maxEdge, int quality);

struct EncodedImage {
  std::string bytes;
  std::string mime;  // "image/png" or "image/jpeg"
};

// An image file's bytes fitted within box × box with the aspect kept (a smaller image is
// enlarged), decoded with shrink-on-load straight to that size; PNG when it has alpha, else 8-bit
// RGB JPEG at `quality`. A file past `max_pixels` is refused before its pixels are decoded.
core::Result<EncodedImage> fit_image(std::string_view bytes, uint32_t box, int quality,
                                     uint64_t max_pixels = kMaxPixels);

// The image resampled to exactly width × height, with alpha weighted so that transparent pixels
// lend no colour to their neighbours.
core::Result<RgbaImage> scale_image(const RgbaImage& image, uint32_t width, uint32_t height);

}  // namespace quelt_lib::imaging
