// Identifiers and digests: UUID v4, random bytes, SHA-256, base64, FNV-1a 64.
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
std::string base64_encode(std::string_view data);
Result<std::string> base64_decode(std::string_view text);  // standard alphabet, padding required
uint64_t fnv1a64(std::string_view data);
std::string fnv1a64_hex(std::string_view data);  // 16 lower-case hex digits

}  // namespace quelt_lib::core
