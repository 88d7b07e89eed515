// How the stored credentials (image keys, the image service's token, the tunnel secret) appear
// outside the file: the page only ever sees whether one is set and a mask of it.
#pragma once

#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/json_fields.hpp"

namespace quelt_lib {

// The file keeps credentials in full; every answer to the page carries them masked.
enum class SecretForm { Stored, Masked };

inline constexpr const char* kSecretSetMark = "已设置";

// Counted in code points of the trimmed secret: "" when blank, kSecretSetMark below 12, else
// "••••" and the last 4. Never more than 4 characters of the secret.
std::string mask_secret(std::string_view secret);

// `name` as is (Stored), or "" followed by `has<Name>` and `<name>Mask` (Masked).
void write_secret(core::json::ordered_json& j, std::string_view name, const std::string& secret, SecretForm form);

// A credential's field in a record table written with a SecretForm: put as write_secret puts it.
struct SecretCodec : core::json::Codec<std::string> {
  static void put(core::json::ordered_json& j, const std::string& key, const std::string& secret, SecretForm form) {
    write_secret(j, key, secret, form);
  }
};

// What a save keeps for a credential: the stored one when `incoming` is blank or the stored one's
// mask (the page brought back what it was shown), else `incoming` trimmed.
std::string kept_secret(std::string_view incoming, const std::string& stored);

}  // namespace quelt_lib
