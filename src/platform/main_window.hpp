// The application's main window, by its label, for every module that brings it to the front.
#pragma once

#include "platform/platform.hpp"

namespace quelt_lib::platform {

inline constexpr const char* kMainWindowLabel = "main";

// Shows, unminimises and focuses the window "main", each step whatever the last one gave;
// nothing when there is no such window.
void show_main_window(App& app);

}  // namespace quelt_lib::platform
