// The shell's app handle for command bodies and threads: set by the setup hook, null before it and
// after the event loop ends.
#pragma once

namespace quelt_lib {

namespace platform {
class App;
}

inline constexpr const char* kShellNotReady = "窗口尚未就绪";

platform::App* shell_app();
void set_shell_app(platform::App* app);

}  // namespace quelt_lib
