#include "config/imagen_settings.hpp"

#include <string_view>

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

ImagenProviderProfile read_imagen_profile(const json::Value& v) {
  ImagenProviderProfile p;
  json::RecordReader r(v, "struct ImagenProviderProfile");
  r.each({"id", "name", "baseUrl", "apiKey", "model", "mode", "proxyUrl", "extraBody"},
         [&](std::string_view key, const json::Value& val) {
           std::string s = json::read_string(val);
           if (key == "id") p.id = std::move(s);
           else if (key == "name") p.name = std::move(s);
           else if (key == "baseUrl") p.baseUrl = std::move(s);
           else if (key == "apiKey") p.apiKey = std::move(s);
           else if (key == "model") p.model = std::move(s);
           else if (key == "mode") p.mode = std::move(s);
           else if (key == "proxyUrl") p.proxyUrl = std::move(s);
           else p.extraBody = std::move(s);
         });
  return p;
}

namespace {

ImagenStylePreset read_preset(const json::Value& v) {
  ImagenStylePreset p;
  json::RecordReader r(v, "struct ImagenStylePreset");
  r.each({"id", "name", "category", "promptFragment", "enabled"},
         [&](std::string_view key, const json::Value& val) {
           if (key == "enabled") p.enabled = json::read_bool(val);
           else if (key == "id") p.id = json::read_string(val);
           else if (key == "name") p.name = json::read_string(val);
           else if (key == "category") p.category = json::read_string(val);
           else p.promptFragment = json::read_string(val);
         });
  return p;
}

json::ordered_json write_profile(const ImagenProviderProfile& p, SecretForm form) {
  json::ordered_json j = json::ordered_json::object();
  j["id"] = p.id;
  j["name"] = p.name;
  j["baseUrl"] = p.baseUrl;
  write_secret(j, "apiKey", p.apiKey, form);
  j["model"] = p.model;
  j["mode"] = p.mode;
  j["proxyUrl"] = p.proxyUrl;
  j["extraBody"] = p.extraBody;
  return j;
}

json::ordered_json write_preset(const ImagenStylePreset& p) {
  json::ordered_json j = json::ordered_json::object();
  j["id"] = p.id;
  j["name"] = p.name;
  j["category"] = p.category;
  j["promptFragment"] = p.promptFragment;
  j["enabled"] = p.enabled;
  return j;
}

}  // namespace

std::vector<ImagenStylePreset> default_style_presets() {
  return {
      {"sp_film", "电影胶片", "写实", "cinematic film still, natural lighting, 35mm lens, subtle grain", true},
      {"sp_product", "极简白底", "商业",
       "clean studio product photography, soft diffused shadow, neutral backdrop", true},
      {"sp_arch", "建筑线稿", "设计", "architectural ink illustration, crisp perspective lines, warm wash",
       true},
  };
}

void migrate_imagen_providers(ImagenSettings& s) {
  if (s.profiles.empty()) {
    std::string base = trimmed(s.baseUrl);
    std::string key = trimmed(s.apiKey);
    if (!base.empty() || !key.empty()) {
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
        p.model = kGeminiImageModel;
      }
      p.mode = (s.mode == "sync" || s.mode == "async" || s.mode == "gemini") ? s.mode : "sync";
      p.proxyUrl = trimmed(s.proxyUrl);
      p.extraBody = s.extraBody;
      s.profiles.push_back(std::move(p));
      s.activeProfileId = kMigratedProfileId;
    }
  }
  apply_active_imagen_profile(s);
}

void apply_active_imagen_profile(ImagenSettings& s) {
  if (s.profiles.empty()) {
    s.activeProfileId.clear();
    return;
  }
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

ImagenSettings read_imagen_settings(const json::Value& v) {
  ImagenSettings s;
  json::RecordReader r(v, "struct ImagenSettings");
  r.each({"baseUrl", "apiKey", "model", "size", "quality", "defaultN", "mode", "proxyUrl", "extraBody",
          "activeProfileId", "profiles", "mcpEnabled", "port", "token", "stylePresets"},
         [&](std::string_view key, const json::Value& val) {
           if (key == "defaultN") {
             s.defaultN = json::read_u32(val);
           } else if (key == "port") {
             s.port = json::read_u16(val);
           } else if (key == "mcpEnabled") {
             s.mcpEnabled = json::read_bool(val);
           } else if (key == "profiles") {
             s.profiles.clear();
             for (const json::Value& item : json::read_array(val)) s.profiles.push_back(read_imagen_profile(item));
           } else if (key == "stylePresets") {
             s.stylePresets.clear();
             for (const json::Value& item : json::read_array(val)) s.stylePresets.push_back(read_preset(item));
           } else {
             std::string text = json::read_string(val);
             if (key == "baseUrl") s.baseUrl = std::move(text);
             else if (key == "apiKey") s.apiKey = std::move(text);
             else if (key == "model") s.model = std::move(text);
             else if (key == "size") s.size = std::move(text);
             else if (key == "quality") s.quality = std::move(text);
             else if (key == "mode") s.mode = std::move(text);
             else if (key == "proxyUrl") s.proxyUrl = std::move(text);
             else if (key == "extraBody") s.extraBody = std::move(text);
             else if (key == "activeProfileId") s.activeProfileId = std::move(text);
             else s.token = std::move(text);
           }
         });
  return s;
}

json::ordered_json write_imagen_settings(const ImagenSettings& s, SecretForm form) {
  json::ordered_json j = json::ordered_json::object();
  j["baseUrl"] = s.baseUrl;
  write_secret(j, "apiKey", s.apiKey, form);
  j["model"] = s.model;
  j["size"] = s.size;
  j["quality"] = s.quality;
  j["defaultN"] = s.defaultN;
  j["mode"] = s.mode;
  j["proxyUrl"] = s.proxyUrl;
  j["extraBody"] = s.extraBody;
  j["activeProfileId"] = s.activeProfileId;
  j["profiles"] = json::array_of(s.profiles, [form](const ImagenProviderProfile& p) { return write_profile(p, form); });
  j["mcpEnabled"] = s.mcpEnabled;
  j["port"] = s.port;
  write_secret(j, "token", s.token, form);
  j["stylePresets"] = json::array_of(s.stylePresets, write_preset);
  return j;
}

}  // namespace quelt_lib
