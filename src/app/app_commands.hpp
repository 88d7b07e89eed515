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

// While agent work runs (both flags on) the platform's keep-awake holds off idle sleep; otherwise
// it is released. After stop_awake_process, for good.
core::Status awake_sync(bool enabled, bool active);
void stop_awake_process();

// Installs the bodies of awake_sync, clipboard_get_text, clipboard_set_text,
// clipboard_image_to_temp, context_menu_status, install_context_menu and uninstall_context_menu.
void install_app_commands();

}  // namespace quelt_lib
