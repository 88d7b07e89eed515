// The image-generation settings inside `Settings`: provider profiles, the copy of the active one in
// the top-level fields, the local image service and the style presets; plus the migration of
// configurations written before profiles existed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/secrets.hpp"
#include "core/json.hpp"

namespace quelt_lib {

// One saved image-provider endpoint.
struct ImagenProviderProfile {
  std::string id;
  std::string name;
  std::string baseUrl;
  std::string apiKey;  // credential
  std::string model = "gemini-2.5-flash-image";
  std::string mode = "gemini";  // "sync", "async" or "gemini"; not checked here
  std::string proxyUrl;
  std::string extraBody;  // empty, or the text of a JSON object
};

struct ImagenStylePreset {
  std::string id;
  std::string name;
  std::string category = "通用";
  std::string promptFragment;
  bool enabled = true;
};

// The three built-in presets, in their order.
std::vector<ImagenStylePreset> default_style_presets();

// Members in the order they are written. A default-constructed record is the default record.
struct ImagenSettings {
  std::string baseUrl;
  std::string apiKey;  // credential
  std::string model = "gpt-image-2";
  std::string size = "1024x1024";
  std::string quality = "auto";
  uint32_t defaultN = 1;
  std::string mode = "sync";
  std::string proxyUrl;
  std::string extraBody;
  std::string activeProfileId;
  std::vector<ImagenProviderProfile> profiles;
  bool mcpEnabled = true;
  uint16_t port = 45915;
  std::string token;  // bearer token of the local image service; credential
  std::vector<ImagenStylePreset> stylePresets = default_style_presets();
};

// Turns a lone endpoint in the top-level fields of a record without profiles into the profile
// "p_migrated", then applies the active profile. Idempotent; never fails.
void migrate_imagen_providers(ImagenSettings& settings);

// Copies the active profile (or the first, when the id names none) into the top-level fields;
// with no profiles only `activeProfileId` is emptied.
void apply_active_imagen_profile(ImagenSettings& settings);

// Strict reading: other keys skipped, a repeated key, a wrong form or null is an error; absent keys
// take their defaults. Throws core::json::ReadError.
ImagenSettings read_imagen_settings(const core::json::Value& value);
// One profile by the same rules.
ImagenProviderProfile read_imagen_profile(const core::json::Value& value);
// Every key of every record, in order; masked, each `apiKey` and the `token` as write_secret puts them.
core::json::ordered_json write_imagen_settings(const ImagenSettings& settings, SecretForm form = SecretForm::Stored);

}  // namespace quelt_lib
