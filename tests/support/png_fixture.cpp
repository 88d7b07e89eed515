/*
 * Builds PNG files byte by byte in memory. make_png lays out rows of samples, each led by a filter
 * byte; png_of puts the signature, header, data and end chunks around them; chunk adds the length
 * and checksum. stored_zlib gives the pixel data its zlib framing without compressing it.
 */
#include "support/png_fixture.hpp"

#include <array>

namespace quelt_test {

namespace {

// Table-driven CRC-32, low bit first; the table is built once, on the first call.
uint32_t crc32(const std::string& bytes) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void put32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

void chunk(std::string& out, const char* type, const std::string& data) {
  put32(out, static_cast<uint32_t>(data.size()));
  // The checksum covers type and data but not the length, so the two are joined first.
  const std::string typed = std::string(type, 4) + data;
  out += typed;
  put32(out, crc32(typed));
}

// A zlib stream of stored blocks.
std::string stored_zlib(const std::string& raw) {
  std::string out = "\x78\x01";
  size_t at = 0;
  // Runs at least once, so empty input still gets a final block. Block lengths have 16 bits: 70000
  // bytes become 65535 with last flag 0, then 4465 with flag 1.
  do {
    const size_t n = std::min<size_t>(65535, raw.size() - at);
    const bool last = at + n == raw.size();
    out += static_cast<char>(last ? 1 : 0);
    out += static_cast<char>(n & 0xFF);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(~n & 0xFF);
    out += static_cast<char>((~n >> 8) & 0xFF);
    out.append(raw, at, n);
    at += n;
  } while (at < raw.size());
  // Adler-32 of the uncompressed bytes, which ends a zlib stream, high byte first.
  uint32_t a = 1;
  uint32_t b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  put32(out, (b << 16) | a);
  return out;
}

std::string png_of(uint32_t width, uint32_t height, int channels, int bitDepth, const std::string& raw) {
  // Indexed by channel count, which must be 1 to 4; entry 0 is a filler.
  static const int colourType[] = {0, 0, 4, 2, 6};
  std::string header;
  put32(header, width);
  put32(header, height);
  header += static_cast<char>(bitDepth);
  header += static_cast<char>(colourType[channels]);
  header += std::string(3, '\0');
  std::string out("\x89PNG\r\n\x1a\n", 8);
  chunk(out, "IHDR", header);
  chunk(out, "IDAT", stored_zlib(raw));
  chunk(out, "IEND", "");
  return out;
}

}  // namespace

std::string make_png(uint32_t width, uint32_t height, int channels, int bitDepth) {
  const size_t sampleBytes = static_cast<size_t>(bitDepth / 8);
  std::string raw;
  raw.reserve((1 + static_cast<size_t>(width) * channels * sampleBytes) * height);
  for (uint32_t y = 0; y < height; ++y) {
    raw += '\0';  // no filter
    for (uint32_t x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) {
        const bool alpha = (channels == 2 && c == 1) || (channels == 4 && c == 3);
        // The cast wraps modulo 256: x 40, y 10, c 1 gives 360, stored as 104. At 16 bits the same
        // byte is written twice.
        const auto v = static_cast<unsigned char>(alpha ? 128 : (x * 7 + y * 3 + static_cast<uint32_t>(c) * 50));
        for (size_t s = 0; s < sampleBytes; ++s) raw += static_cast<char>(v);
      }
    }
  }
  return png_of(width, height, channels, bitDepth, raw);
}

std::string make_png_header_only(uint32_t width, uint32_t height) { return png_of(width, height, 3, 8, std::string(1, '\0')); }

}  // namespace quelt_test
