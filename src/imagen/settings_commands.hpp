// The image settings page's commands: the provider profiles and global preferences, the view that
// carries them to the page with every stored key masked, the connection test, and the service's
// status. Each change is saved at once and announced as `imagen:settings-updated`.
#pragma once

#include <string>
#include <string_view>

#include "config/config.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace quelt_lib {
struct AppState;
}

namespace quelt_lib::imagen {

inline constexpr const char* kPortTooLow = "端口必须 ≥ 1024";
inline constexpr const char* kSizeInvalid = "默认尺寸格式不合法（支持比例 如 16:9、像素 如 2048x2048、auto）: ";
inline constexpr const char* kModeInvalid = "协议模式必须是 sync、async 或 gemini";
inline constexpr const char* kNameMissing = "请填写渠道名称";
inline constexpr const char* kBaseMissing = "请填写接口地址";
inline constexpr const char* kModelMissing = "请填写该渠道的默认模型";
inline constexpr const char* kNoSuchProfile = "渠道不存在：";

// What the page sees of the settings: the stored layout with every `apiKey` and the service token
// masked (SecretForm::Masked), the count shown as 1 to 4.
core::json::ordered_json imagen_settings_view(const ImagenSettings& settings);

// The view on success, the message otherwise.
core::Result<core::json::ordered_json> imagen_settings_reply(const core::Result<ImagenSettings>& outcome);

struct SaveRequest {
  ImagenSettings settings;
  bool clearApiKey = false;
};
struct UpsertRequest {
  ImagenProviderProfile profile;
  bool activate = false;
  bool clearApiKey = false;
};

// The five commands on the stored configuration; each returns the record its view is built from.
// The changing ones save the configuration; none emits (the command bodies do, after unlocking).
core::Result<ImagenSettings> get_imagen_settings(AppState& app);
// Registration of the MCP entry after the save is the caller's (it needs the lock released).
core::Result<ImagenSettings> save_imagen_settings(AppState& app, SaveRequest request);
core::Result<ImagenSettings> upsert_imagen_profile(AppState& app, UpsertRequest request);
core::Result<ImagenSettings> activate_imagen_profile(AppState& app, std::string_view profileId);
core::Result<ImagenSettings> delete_imagen_profile(AppState& app, std::string_view profileId);

// imagen_settings_get, imagen_settings_save, imagen_profile_upsert, imagen_profile_activate,
// imagen_profile_delete, imagen_test_connection and imagen_mcp_status.
void install_imagen_settings_commands();

}  // namespace quelt_lib::imagen
