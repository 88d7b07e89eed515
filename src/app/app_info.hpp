// Fixed facts about the application: ids, version, window texts.
#pragma once

#include "core/version.hpp"

namespace quelt_lib::app_info {

inline constexpr const char* kAppId = "com.quelt.desktop";
inline constexpr const char* kVersion = core::kAppVersion;
inline constexpr const char* kWindowTitle = "Marrowick Code";
inline constexpr const char* kMainWindowLabel = "main";
inline constexpr int kWindowWidth = 1440;
inline constexpr int kWindowHeight = 900;
inline constexpr int kWindowMinWidth = 960;
inline constexpr int kWindowMinHeight = 600;

}  // namespace quelt_lib::app_info
