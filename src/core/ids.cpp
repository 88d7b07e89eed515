#include "core/ids.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::string_view data) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1) std::abort();
}

std::string Sha256::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest, &len) != 1) std::abort();
  return to_hex(std::string_view(reinterpret_cast<const char*>(digest), len));
}

std::string base64_encode(std::string_view data) {
  std::string out;
  base64_append(out, data);
  return out;
}

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters for every 12-bit value: one lookup per half of a 3-byte group.
struct Base64Pairs {
  char pair[4096][2];
  constexpr Base64Pairs() : pair() {
    for (int v = 0; v < 4096; ++v) {
      pair[v][0] = kBase64Alphabet[v >> 6];
      pair[v][1] = kBase64Alphabet[v & 63];
    }
  }
};
constexpr Base64Pairs kBase64Pairs;

// Whole groups of 3 bytes; returns the characters written (4 per group).
size_t base64_groups_scalar(char* out, const unsigned char* in, size_t groups) {
  for (size_t g = 0; g < groups; ++g, in += 3, out += 4) {
    const uint32_t v = (uint32_t{in[0]} << 16) | (uint32_t{in[1]} << 8) | in[2];
    std::memcpy(out, kBase64Pairs.pair[v >> 12], 2);
    std::memcpy(out + 2, kBase64Pairs.pair[v & 0xFFF], 2);
  }
  return groups * 4;
}

#if defined(__x86_64__)
// 24 bytes into 32 characters per step; each 128-bit lane spreads 12 bytes into four 32-bit
// words, cuts them into 6-bit values with two multiplies and maps those to the alphabet with
// one table of offsets. Reads 4 bytes past each step's input, so it stops 8 bytes short.
__attribute__((target("avx2"))) size_t base64_groups_avx2(char* out, const unsigned char* in, size_t groups) {
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                          1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m256i highMask = _mm256_set1_epi32(0x0FC0FC00);
  const __m256i highShift = _mm256_set1_epi32(0x04000040);
  const __m256i lowMask = _mm256_set1_epi32(0x003F03F0);
  const __m256i lowShift = _mm256_set1_epi32(0x01000010);
  // Offset per class: 0 = a..z, 1..10 = 0..9, 11 = '+', 12 = '/', 13 = A..Z.
  const __m256i offsets = _mm256_setr_epi8(71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 65, 0, 0,  //
                                           71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 65, 0, 0);
  size_t done = 0;
  for (; (groups - done) * 3 >= 28; done += 8) {
    const unsigned char* at = in + done * 3;
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 12));
    __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
    v = _mm256_shuffle_epi8(v, spread);
    const __m256i a = _mm256_mulhi_epu16(_mm256_and_si256(v, highMask), highShift);
    const __m256i b = _mm256_mullo_epi16(_mm256_and_si256(v, lowMask), lowShift);
    const __m256i idx = _mm256_or_si256(a, b);
    __m256i cls = _mm256_subs_epu8(idx, _mm256_set1_epi8(51));
    const __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), idx);
    cls = _mm256_or_si256(cls, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
    const __m256i chars = _mm256_add_epi8(idx, _mm256_shuffle_epi8(offsets, cls));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + done * 4), chars);
  }
  return done * 4 + base64_groups_scalar(out + done * 4, in + done * 3, groups - done);
}

size_t base64_groups(char* out, const unsigned char* in, size_t groups) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2 ? base64_groups_avx2(out, in, groups) : base64_groups_scalar(out, in, groups);
}
#else
size_t base64_groups(char* out, const unsigned char* in, size_t groups) {
  return base64_groups_scalar(out, in, groups);
}
#endif

}  // namespace

void base64_append(std::string& out, std::string_view data) {
  const size_t at = out.size();
  const size_t groups = data.size() / 3, rest = data.size() % 3;
  out.resize(at + (groups + (rest ? 1 : 0)) * 4);
  char* dst = out.data() + at;
  const auto* src = reinterpret_cast<const unsigned char*>(data.data());
  dst += base64_groups(dst, src, groups);
  src += groups * 3;
  if (rest) {
    const uint32_t v = (uint32_t{src[0]} << 16) | (rest == 2 ? uint32_t{src[1]} << 8 : 0);
    dst[0] = kBase64Alphabet[v >> 18];
    dst[1] = kBase64Alphabet[(v >> 12) & 63];
    dst[2] = rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
    dst[3] = '=';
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
