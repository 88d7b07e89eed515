#include "core/ids.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <array>
#include <atomic>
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

constexpr int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Raised in a forked child, whose copy of a thread's block must not repeat its parent's ids.
std::atomic<uint64_t> forkGeneration{1};

}  // namespace

std::string uuid_v4() {
  // Bytes from OpenSSL's generator in blocks, not uuid_generate_random: that one makes several
  // system calls per id, one generator call costs as much as a block, and callers make hundreds of
  // ids inside a database write lock.
  static const int registered = ::pthread_atfork(nullptr, nullptr, [] { forkGeneration.fetch_add(1); });
  (void)registered;
  struct Block {
    unsigned char bytes[512];
    size_t used = sizeof bytes;
    uint64_t generation = 0;
  };
  thread_local Block block;
  const uint64_t generation = forkGeneration.load(std::memory_order_relaxed);
  if (block.used == sizeof block.bytes || block.generation != generation) {
    if (RAND_bytes(block.bytes, sizeof block.bytes) != 1) std::abort();
    block.used = 0;
    block.generation = generation;
  }
  uuid_t id;
  std::memcpy(id, block.bytes + block.used, sizeof id);
  block.used += sizeof id;
  id[6] = static_cast<unsigned char>((id[6] & 0x0F) | 0x40);
  id[8] = static_cast<unsigned char>((id[8] & 0x3F) | 0x80);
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

// Each character's six bits, -1 for one outside the alphabet ('=' included).
constexpr std::array<int8_t, 256> kBase64Values = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int c = 0; c < 256; ++c) {
    if (const int v = base64_value(static_cast<unsigned char>(c)); v >= 0) t[static_cast<size_t>(c)] = static_cast<int8_t>(v);
  }
  return t;
}();

Result<std::string> base64_decode(std::string_view text) {
  // Only the canonical form: a length of whole quads, '=' only as the last one or two, no unused
  // bits set before it. Checked and decoded in one pass (an image answer holds tens of MiB).
  if (text.size() % 4 != 0) return fail(kBadBase64);
  if (text.empty()) return std::string();
  const size_t padding = text.back() != '=' ? 0 : text[text.size() - 2] == '=' ? 2 : 1;
  std::string out(text.size() / 4 * 3 - padding, '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  const size_t whole = text.size() / 4 - (padding > 0 ? 1 : 0);
  int bad = 0;  // a character outside the alphabet sets its sign bit
  for (size_t q = 0; q < whole; ++q, in += 4, o += 3) {
    const int a = kBase64Values[in[0]], b = kBase64Values[in[1]], c = kBase64Values[in[2]], d = kBase64Values[in[3]];
    bad |= a | b | c | d;
    // Shifted as unsigned: a negative value's bits do not matter, the decode fails on it.
    const uint32_t v = (static_cast<uint32_t>(a) << 18) | (static_cast<uint32_t>(b) << 12) |
                       (static_cast<uint32_t>(c) << 6) | static_cast<uint32_t>(d);
    o[0] = static_cast<unsigned char>(v >> 16);
    o[1] = static_cast<unsigned char>(v >> 8);
    o[2] = static_cast<unsigned char>(v);
  }
  if (bad < 0) return fail(kBadBase64);
  if (padding > 0) {
    const int a = kBase64Values[in[0]], b = kBase64Values[in[1]];
    const int c = padding == 1 ? kBase64Values[in[2]] : 0;
    if ((a | b | c) < 0 || (padding == 2 && in[2] != '=')) return fail(kBadBase64);
    // The bits past the last whole byte must be zero.
    if ((padding == 2 ? b & 0x0F : c & 0x03) != 0) return fail(kBadBase64);
    const uint32_t v = (static_cast<uint32_t>(a) << 18) | (static_cast<uint32_t>(b) << 12) | (static_cast<uint32_t>(c) << 6);
    o[0] = static_cast<unsigned char>(v >> 16);
    if (padding == 1) o[1] = static_cast<unsigned char>(v >> 8);
  }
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
