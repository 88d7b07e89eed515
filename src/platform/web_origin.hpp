// The one origin whose pages get the IPC bridge: the embedded front end served as quelt://localhost.
// Pure and dependency-free, so the window layer and the tests share the exact same check.
#pragma once

#include <string>
#include <string_view>

namespace quelt_lib::platform {

inline constexpr const char* kAppScheme = "quelt";
inline constexpr const char* kAppHost = "localhost";
// Name of the page's message handler (window.webkit.messageHandlers.<name>).
inline constexpr const char* kBridgeHandlerName = "quelt";

// "quelt://localhost/" + path, the path without its leading slash ("index.html").
std::string app_url(std::string_view path);

// True only for a URI of the app origin: scheme "quelt" (any case), host exactly "localhost"
// (any case), no user information, no port. Anything else, including an empty URI, is foreign.
bool is_app_uri(std::string_view uri);

}  // namespace quelt_lib::platform
