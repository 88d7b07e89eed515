#include "platform/main_window.hpp"

namespace quelt_lib::platform {

void show_main_window(App& app) {
  if (!app.has_window(kMainWindowLabel)) return;
  (void)app.show_window(kMainWindowLabel);
  (void)app.unminimise_window(kMainWindowLabel);
  (void)app.focus_window(kMainWindowLabel);
}

}  // namespace quelt_lib::platform
