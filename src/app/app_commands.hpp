// The shell's own commands: clipboard text and images, keep-awake while agent work runs, and the
// file-manager context menu that this platform does not offer.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/process.hpp"
#include "core/result.hpp"
#include "fsx/clipboard.hpp"

namespace quelt_lib {

namespace platform {
class Clipboard;
}

inline constexpr const char* kClipboardWriteFailed = fsx::kClipboardWriteFailed;
inline constexpr const char* kAwakeStartFailed = "无法启动系统防休眠服务：";
inline constexpr const char* kContextMenuUnsupported = "文件管理器右键菜单目前仅支持 Windows";

// ---- Clipboard -------------------------------------------------------------------------------

// Up to 8 attempts, 20·k ms after failed attempt k; the last failure's text inside the message.
// `pause` is the wait between attempts (tests pass one that does not sleep).
core::Status write_clipboard_text(platform::Clipboard& clipboard, std::string_view text,
                                  void (*pause)(int ms) = nullptr);

// The clipboard's text; nullopt for none, empty text, or any failure.
std::optional<std::string> read_clipboard_text(platform::Clipboard& clipboard);

// The clipboard's image saved as a new PNG file in the private temp folder, under a name that
// nobody else can have taken (created exclusively, owner-only). nullopt: no usable image.
core::Result<std::optional<std::filesystem::path>> clipboard_image_to_temp(
    platform::Clipboard& clipboard);

// ---- Keep-awake ------------------------------------------------------------------------------

// While agent work runs, a `systemd-inhibit --what=idle` child holds off idle sleep. Its command
// waits on our pid, so it ends with us however we end. No systemd-inhibit on PATH: no keep-awake.
class AwakeKeeper {
 public:
  // Both true and not shut down: keeps one child (an existing one is left alone, running or not).
  // Otherwise the child, if any, is killed and reaped.
  core::Status sync(bool enabled, bool active);
  // For good: kills the child and starts none again.
  void stop();
  std::optional<pid_t> child_pid();

 private:
  void stop_child();  // with mu_ held
  std::mutex mu_;
  std::optional<core::Child> child_;
  bool shutdown_ = false;
};

// The process-wide keeper behind awake_sync and stop_awake_process.
AwakeKeeper& awake_keeper();
core::Status awake_sync(bool enabled, bool active);
void stop_awake_process();

// Installs the bodies of awake_sync, clipboard_get_text, clipboard_set_text,
// clipboard_image_to_temp, context_menu_status, install_context_menu and uninstall_context_menu.
void install_app_commands();

}  // namespace quelt_lib
