#include "core/ids.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cstdlib>

namespace quelt_lib::core {

namespace {

constexpr const char kBadBase64[] = "无效的 Base64 文本";

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string uuid_v4() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  for (size_t at = 0; at < n;) {
    size_t chunk = std::min(n - at, size_t{1} << 30);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + at), static_cast<int>(chunk)) != 1) {
      // Tokens must never come from a weaker source; there is no sane way to go on.
      std::abort();
    }
    at += chunk;
  }
  return out;
}

std::string random_hex(size_t n_bytes) { return to_hex(random_bytes(n_bytes)); }

std::string sha256_raw(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1) std::abort();
  return std::string(reinterpret_cast<const char*>(digest), len);
}

std::string sha256_hex(std::string_view data) { return to_hex(sha256_raw(data)); }

std::string base64_encode(std::string_view data) {
  std::string out;
  base64_append(out, data);
  return out;
}

void base64_append(std::string& out, std::string_view data) {
  // EVP_EncodeBlock takes an int length; encode in whole 3-byte groups per call.
  constexpr size_t kChunk = 3 * (1 << 20);
  out.reserve(out.size() + (data.size() + 2) / 3 * 4);
  while (!data.empty()) {
    size_t n = std::min(data.size(), kChunk);
    size_t at = out.size();
    out.resize(at + (n + 2) / 3 * 4 + 1);
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                                  reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(n));
    out.resize(at + static_cast<size_t>(written));
    data.remove_prefix(n);
  }
}

Result<std::string> base64_decode(std::string_view text) {
  // EVP_DecodeBlock skips white space and ignores padding and trailing bits, so the canonical
  // form is checked here first.
  if (text.size() % 4 != 0) return fail(kBadBase64);
  size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  for (size_t i = 0; i < text.size() - padding; ++i) {
    if (base64_value(static_cast<unsigned char>(text[i])) < 0) return fail(kBadBase64);
  }
  if (padding > 0) {
    int last = base64_value(static_cast<unsigned char>(text[text.size() - padding - 1]));
    int unused_bits_mask = padding == 2 ? 0x0F : 0x03;
    if ((last & unused_bits_mask) != 0) return fail(kBadBase64);
  }

  std::string out;
  out.reserve(text.size() / 4 * 3);
  constexpr size_t kChunk = 4 * (1 << 20);
  while (!text.empty()) {
    size_t n = std::min(text.size(), kChunk);
    size_t at = out.size();
    out.resize(at + n / 4 * 3);
    int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(n));
    if (written < 0) return fail(kBadBase64);
    out.resize(at + static_cast<size_t>(written));
    text.remove_prefix(n);
  }
  out.resize(out.size() - padding);
  return out;
}

uint64_t fnv1a64(std::string_view data) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char b : data) {
    h ^= b;
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::string fnv1a64_hex(std::string_view data) {
  uint64_t h = fnv1a64(data);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i) {
    out[static_cast<size_t>(i)] = kDigits[h & 0x0F];
    h >>= 4;
  }
  return out;
}

}  // namespace quelt_lib::core
