// Identifiers, tokens and digests: UUID v4, random bytes, token comparison, SHA-256, base64, FNV-1a 64.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quelt_lib::core {

std::string uuid_v4();                         // hyphenated lower case, from a CSPRNG
std::string random_bytes(size_t n);            // CSPRNG
std::string random_hex(size_t n_bytes);
std::string sha256_hex(std::string_view data);  // 64 lower-case hex digits
std::string sha256_raw(std::string_view data);  // 32 bytes

// SHA-256 over data that arrives in pieces (a file read block by block), never held whole.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  std::string finish_hex();  // 64 lower-case hex digits; the hasher is spent afterwards

 private:
  void* ctx_;  // EVP_MD_CTX, kept out of this header
};
std::string base64_encode(std::string_view data);
void base64_append(std::string& out, std::string_view data);  // the encoding of `data` added to `out`
Result<std::string> base64_decode(std::string_view text);  // standard alphabet, padding required
uint64_t fnv1a64(std::string_view data);
std::string fnv1a64_hex(std::string_view data);  // 16 lower-case hex digits

// Compares a secret token without leaking through timing how much of it matched: every byte is
// looked at whatever differs first. An empty `expected` matches nothing, so a holder that has no
// token yet accepts nobody. Header-only: the shell library, which links no core, checks its
// bridge token with it.
inline bool tokens_equal(std::string_view expected, std::string_view given) {
  if (expected.empty() || expected.size() != given.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    diff |= static_cast<unsigned char>(expected[i] ^ given[i]);
  }
  return diff == 0;
}

}  // namespace quelt_lib::core
