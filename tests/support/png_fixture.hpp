// PNG files of any size and colour model for tests, written without an image library: the pixel
// data goes in stored (uncompressed) deflate blocks, so a file of a huge image can also be made
// from its header alone.
#pragma once

#include <cstdint>
#include <string>

namespace quelt_test {

// `channels` 1 (grey), 2 (grey and alpha), 3 (RGB) or 4 (RGBA), at 8 or 16 bits; the samples
// run as a gradient over the image.
std::string make_png(uint32_t width, uint32_t height, int channels, int bitDepth = 8);

// A PNG whose header names width × height but whose pixel data is one empty row: small on disk,
// huge when decoded.
std::string make_png_header_only(uint32_t width, uint32_t height);

}  // namespace quelt_test
