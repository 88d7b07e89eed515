/*
 * Describes the image settings to the JSON layer through three record tables and keeps the
 * top-level endpoint fields equal to one chosen profile. The settings table nests the profile and
 * preset tables, which therefore stand above it. Reading alone neither migrates nor applies a
 * profile; a caller runs the migration on the record afterwards. That step builds a first profile
 * from a lone endpoint if there is none, then ends in the copy from the active profile.
 */
#include "config/imagen_settings.hpp"

#include <string_view>

#include "core/json_fields.hpp"
#include "core/text.hpp"

namespace quelt_lib {

namespace json = core::json;

namespace {

constexpr std::string_view kVertexHost = "aiplatform.googleapis.com";
constexpr std::string_view kGeminiHost = "generativelanguage.googleapis.com";
constexpr std::string_view kMigratedProfileId = "p_migrated";
constexpr std::string_view kGeminiImageModel = "gemini-2.5-flash-image";

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Returns an owned copy, so the result outlives later changes to the field it came from.
std::string trimmed(const std::string& s) { return std::string(core::text::trim(s)); }

std::string migrated_profile_name(std::string_view lowered_url) {
  if (contains(lowered_url, kVertexHost) || contains(lowered_url, "/publishers/google")) {
    return "Google Cloud Vertex AI";
  }
  if (contains(lowered_url, kGeminiHost)) return "Google Gemini 官方";
  if (contains(lowered_url, "127.0.0.1") || contains(lowered_url, "localhost")) return "本机 Wrenko 网关";
  return "默认生图渠道";
}

}  // namespace

namespace {

using P = ImagenProviderProfile;
// SecretForm is the extra argument of a write and reaches SecretCodec. Masked, "apiKey" comes out
// empty, followed by "hasApiKey" and "apiKeyMask".
const json::Record<P, SecretForm> kProfile{"struct ImagenProviderProfile",
                                           {
                                               json::field<&P::id>("id"),
                                               json::field<&P::name>("name"),
                                               json::field<&P::baseUrl>("baseUrl"),
                                               json::field<&P::apiKey, SecretCodec>("apiKey"),
                                               json::field<&P::model>("model"),
                                               json::field<&P::mode>("mode"),
                                               json::field<&P::proxyUrl>("proxyUrl"),
                                               json::field<&P::extraBody>("extraBody"),
                                           }};

using Preset = ImagenStylePreset;
const json::Record<Preset> kPreset{"struct ImagenStylePreset",
                                   {
                                       json::field<&Preset::id>("id"),
                                       json::field<&Preset::name>("name"),
                                       json::field<&Preset::category>("category"),
                                       json::field<&Preset::promptFragment>("promptFragment"),
                                       json::field<&Preset::enabled>("enabled"),
                                   }};

using S = ImagenSettings;
// Table order is the written order. Both credentials here need SecretCodec; with the plain string
// codec they would go out in full even in the masked form.
const json::Record<S, SecretForm> kImagen{
    "struct ImagenSettings",
    {
        json::field<&S::baseUrl>("baseUrl"),
        json::field<&S::apiKey, SecretCodec>("apiKey"),
        json::field<&S::model>("model"),
        json::field<&S::size>("size"),
        json::field<&S::quality>("quality"),
        json::field<&S::defaultN>("defaultN"),
        json::field<&S::mode>("mode"),
        json::field<&S::proxyUrl>("proxyUrl"),
        json::field<&S::extraBody>("extraBody"),
        json::field<&S::activeProfileId>("activeProfileId"),
        json::field<&S::profiles, json::ListOf<json::RecordOf<kProfile>>>("profiles"),
        json::field<&S::mcpEnabled>("mcpEnabled"),
        json::field<&S::port>("port"),
        json::field<&S::token, SecretCodec>("token"),
        json::field<&S::stylePresets, json::ListOf<json::RecordOf<kPreset>>>("stylePresets"),
    }};

}  // namespace

ImagenProviderProfile read_imagen_profile(const json::Value& v) { return kProfile.read(v); }

// Also the initialiser of `stylePresets`, so a settings object without that key starts with these
// three.
std::vector<ImagenStylePreset> default_style_presets() {
  return {
      {"sp_film", "电影胶片", "写实", "cinematic film still, natural lighting, 35mm lens, subtle grain", true},
      {"sp_product", "极简白底", "商业",
       "clean studio product photography, soft diffused shadow, neutral backdrop", true},
      {"sp_arch", "建筑线稿", "设计", "architectural ink illustration, crisp perspective lines, warm wash",
       true},
  };
}

// A second run finds a profile and goes straight to the copy step, so nothing is added twice.
void migrate_imagen_providers(ImagenSettings& s) {
  if (s.profiles.empty()) {
    std::string base = trimmed(s.baseUrl);
    std::string key = trimmed(s.apiKey);
    // A URL or a key is enough to make a profile. The model is not tested, because a default
    // record already holds "gpt-image-2" and would otherwise gain an endpoint nobody configured.
    if (!base.empty() || !key.empty()) {
      // Lower-cased only for matching; the profile keeps the URL's own case, which can matter in
      // its path.
      const std::string lowered = core::text::ascii_lower(s.baseUrl);
      ImagenProviderProfile p;
      p.id = kMigratedProfileId;
      p.name = migrated_profile_name(lowered);
      p.baseUrl = std::move(base);
      p.apiKey = std::move(key);
      p.model = trimmed(s.model);
      // Only a Google host implies the Gemini model; a "/publishers/google" path alone does not.
      if ((contains(lowered, kGeminiHost) || contains(lowered, kVertexHost)) &&
          (p.model.empty() || contains(p.model, "/"))) {
        // On a Google host an empty model or one with a slash, such as "google/some-model", is
        // replaced, while a plain name such as "gpt-image-2" is kept.
        p.model = kGeminiImageModel;
      }
      // The match is exact, so "Async" or an empty mode becomes "sync"; the profile's own default,
      // "gemini", is never left in place here.
      p.mode = (s.mode == "sync" || s.mode == "async" || s.mode == "gemini") ? s.mode : "sync";
      p.proxyUrl = trimmed(s.proxyUrl);
      p.extraBody = s.extraBody;
      s.profiles.push_back(std::move(p));
      s.activeProfileId = kMigratedProfileId;
    }
  }
  // Runs for records that already had profiles too, which refreshes a stale top-level copy or an
  // id that names no profile.
  apply_active_imagen_profile(s);
}

// The profile is the source and the top level its copy: a change made only to the top-level fields
// is overwritten here. Size, quality and `defaultN` belong to no profile and stay as they are.
void apply_active_imagen_profile(ImagenSettings& s) {
  if (s.profiles.empty()) {
    s.activeProfileId.clear();
    return;
  }
  // The early return above guarantees a first element. It is the fallback: with profiles "a" and
  // "b" and the active id "x", "a" is taken and its id stored. With duplicate ids the first match
  // wins.
  const ImagenProviderProfile* active = &s.profiles.front();
  for (const ImagenProviderProfile& p : s.profiles) {
    if (p.id == s.activeProfileId) {
      active = &p;
      break;
    }
  }
  s.activeProfileId = active->id;
  s.baseUrl = active->baseUrl;
  s.apiKey = active->apiKey;
  s.model = active->model;
  s.mode = active->mode;
  s.proxyUrl = active->proxyUrl;
  s.extraBody = active->extraBody;
}

ImagenSettings read_imagen_settings(const json::Value& v) { return kImagen.read(v); }

json::ordered_json write_imagen_settings(const ImagenSettings& s, SecretForm form) { return kImagen.write(s, form); }

}  // namespace quelt_lib
