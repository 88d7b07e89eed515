// Image files for the image MCP tests, written by hand: PNGs whose pixel data is stored
// uncompressed, so that a file's size follows its sides, and headers that promise more than the
// file holds.
#pragma once

#include <cstdint>
#include <string>

namespace quelt_test {

inline uint32_t png_crc(const std::string& bytes) {
  uint32_t crc = 0xffffffffu;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xffffffffu;
}

inline void put_be32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

inline void png_chunk(std::string& out, const char* type, const std::string& data) {
  put_be32(out, static_cast<uint32_t>(data.size()));
  const std::string body = std::string(type, 4) + data;
  out += body;
  put_be32(out, png_crc(body));
}

inline std::string png_header(uint32_t width, uint32_t height, bool alpha) {
  std::string out = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put_be32(ihdr, width);
  put_be32(ihdr, height);
  ihdr += std::string{8, static_cast<char>(alpha ? 6 : 2), 0, 0, 0};
  png_chunk(out, "IHDR", ihdr);
  return out;
}

// A whole PNG, 8-bit RGB or RGBA, a gradient over its rows, deflate in stored blocks.
inline std::string stored_png(uint32_t width, uint32_t height, bool alpha) {
  const size_t channels = alpha ? 4 : 3;
  std::string raw;
  raw.reserve((width * channels + 1) * height);
  for (uint32_t y = 0; y < height; ++y) {
    raw.push_back(0);  // no filter
    for (uint32_t x = 0; x < width; ++x) {
      raw.push_back(static_cast<char>(x * 255 / width));
      raw.push_back(static_cast<char>(y * 255 / height));
      raw.push_back(static_cast<char>(128));
      if (alpha) raw.push_back(static_cast<char>(x % 2 ? 64 : 255));
    }
  }
  std::string z = "\x78\x01";
  for (size_t at = 0; at < raw.size() || at == 0; at += 65535) {
    const size_t n = std::min<size_t>(65535, raw.size() - at);
    z.push_back(at + n >= raw.size() ? 1 : 0);
    z.push_back(static_cast<char>(n & 0xff));
    z.push_back(static_cast<char>(n >> 8));
    z.push_back(static_cast<char>(~n & 0xff));
    z.push_back(static_cast<char>((~n >> 8) & 0xff));
    z.append(raw, at, n);
  }
  uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  put_be32(z, (b << 16) | a);
  std::string out = png_header(width, height, alpha);
  png_chunk(out, "IDAT", z);
  png_chunk(out, "IEND", "");
  return out;
}

// A PNG whose header names these sides but whose pixels are not there.
inline std::string header_only_png(uint32_t width, uint32_t height) {
  std::string out = png_header(width, height, false);
  png_chunk(out, "IDAT", std::string("\x78\x01\x01\x00\x00\xff\xff", 7));
  png_chunk(out, "IEND", "");
  return out;
}

}  // namespace quelt_test
