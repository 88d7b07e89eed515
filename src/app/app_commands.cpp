/*
 * Implements the shell's clipboard, keep-awake and context menu commands. install_app_commands
 * registers one small body per command name; a body reads its arguments, calls a function that
 * works on the platform object, and turns the result into a command answer. The clipboard
 * functions take the clipboard as a parameter, so they do not depend on the shell being up. The
 * bodies look it up on every call and decide themselves what a missing shell means: reading text
 * answers null, while writing text and saving an image fail.
 */
#include "app/app_commands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "ipc/command_table.hpp"
#include "app/setup_steps.hpp"
#include "core/clock.hpp"
#include "core/exclusive_file.hpp"
#include "core/fd_io.hpp"
#include "core/fs.hpp"
#include "core/ids.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "imaging/imaging.hpp"
#include "platform/platform.hpp"
#include "platform/services.hpp"

namespace quelt_lib {

namespace {

void default_pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// "paste-<ms>-<random>.png", created exclusively: a name nobody can have made or linked first.
core::Result<std::filesystem::path> write_paste_file(const std::string& png) {
  core::Result<std::filesystem::path> dir = core::private_temp_dir();
  QUELT_RETURN_IF_ERROR(dir);
  std::filesystem::path path;
  int fd = -1;
  // Only a name that already exists leads to another attempt with a new one; any other error
  // returns at once. After eight taken names the EEXIST text is returned.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    path = *dir / ("paste-" + std::to_string(core::now_ms()) + "-" + core::random_hex(8) + ".png");
    // release() gives up the automatic close, so from here on this function has to close the
    // descriptor itself.
    fd = core::create_exclusive_file(path).release();
    if (fd < 0 && errno != EEXIST) return core::fail(core::os_error_text(errno));
  }
  if (fd < 0) return core::fail(core::os_error_text(EEXIST));
  const int write_errno = core::write_all(fd, png);
  // Closed before either result is examined, so a failed write does not leak the descriptor. Both
  // error codes are saved first because close may change errno. A close error counts as well,
  // since some file systems report a failed write only then, but the write error takes precedence.
  const int close_errno = ::close(fd) == 0 ? 0 : errno;
  if (write_errno != 0) return core::fail(core::os_error_text(write_errno));
  if (close_errno != 0) return core::fail(core::os_error_text(close_errno));
  return path;
}

// Null when there is no shell application; each caller has to test for it.
platform::Clipboard* clipboard() {
  platform::App* app = shell_app();
  return app == nullptr ? nullptr : &app->clipboard();
}

CommandResult clipboard_set_text_command(CommandCall& call) {
  const std::string text = call.arg<std::string>("text");
  platform::Clipboard* board = clipboard();
  if (board == nullptr) return core::fail(std::string(kClipboardWriteFailed) + kShellNotReady);
  return from_status(write_clipboard_text(*board, text));
}

CommandResult clipboard_get_text_command(CommandCall&) {
  platform::Clipboard* board = clipboard();
  // A missing shell looks the same to the caller as an empty clipboard.
  if (board == nullptr) return null_answer();
  std::optional<std::string> text = read_clipboard_text(*board);
  if (!text) return null_answer();
  return core::json::ordered_json(*text);
}

CommandResult clipboard_image_to_temp_command(CommandCall&) {
  platform::Clipboard* board = clipboard();
  if (board == nullptr) return core::fail(kShellNotReady);
  auto saved = clipboard_image_to_temp(*board);
  QUELT_RETURN_IF_ERROR(saved);
  // Three outcomes: a failure is an error, no image is null, and a saved image is its path. The
  // path is repaired to valid UTF-8 so that it can be a JSON string.
  if (!*saved) return null_answer();
  return core::json::ordered_json(core::text::from_utf8_lossy((*saved)->string()));
}

CommandResult awake_sync_command(CommandCall& call) {
  const bool enabled = call.arg<bool>("enabled");
  const bool active = call.arg<bool>("active");
  return from_status(awake_sync(enabled, active));
}

// Status has a definite answer, false, so asking for it is not an error; installing and
// uninstalling both fail with the same text.
CommandResult context_menu_status_command(CommandCall&) { return core::json::ordered_json(false); }

CommandResult context_menu_unsupported_command(CommandCall&) {
  return core::fail(kContextMenuUnsupported);
}

}  // namespace

// ---- Clipboard --------------------------------------------------------------------------------

core::Status write_clipboard_text(platform::Clipboard& clipboard, std::string_view text,
                                  void (*pause)(int ms)) {
  // The default argument is null, and the sleeping pause is substituted here.
  if (pause == nullptr) pause = default_pause;
  constexpr int kAttempts = 8;
  std::string last_error;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    core::Status s = clipboard.write_text(text);
    if (s) return {};
    last_error = s.error();
    // The waits are 20, 40 and so on up to 140 ms, 560 ms in all when every attempt fails. Nothing
    // is waited for after the eighth, as no attempt follows. With the default pause this blocks
    // the calling thread.
    if (attempt < kAttempts) pause(attempt * 20);
  }
  return core::fail(kClipboardWriteFailed + last_error);
}

std::optional<std::string> read_clipboard_text(platform::Clipboard& clipboard) {
  // Tested from the outside in: the read itself, then whether there is text, then whether it is
  // empty. Each test relies on the one before it.
  auto text = clipboard.read_text();
  if (!text || !*text || (*text)->empty()) return std::nullopt;
  return **text;
}

core::Result<std::optional<std::filesystem::path>> clipboard_image_to_temp(
    platform::Clipboard& clipboard) {
  auto image = clipboard.read_image();
  // A failed read is returned as an error, unlike in read_clipboard_text; only a read that
  // succeeds without an image gives nullopt.
  QUELT_RETURN_IF_ERROR(image);
  if (!*image) return std::optional<std::filesystem::path>();
  const platform::RgbaImage& img = **image;
  // Encoded before anything is created, so a failed encoding leaves no file behind.
  core::Result<std::string> png = imaging::encode_png_rgba(img.pixels, img.width, img.height);
  QUELT_RETURN_IF_ERROR(png);
  core::Result<std::filesystem::path> path = write_paste_file(*png);
  QUELT_RETURN_IF_ERROR(path);
  return std::optional<std::filesystem::path>(*path);
}

// ---- Keep-awake -------------------------------------------------------------------------------

core::Status awake_sync(bool enabled, bool active) { return platform::services().keep_awake().hold(enabled && active); }

void stop_awake_process() { platform::services().keep_awake().shut_down(); }

// Installing and uninstalling the context menu share one body because their answer is the same.
void install_app_commands() {
  install_command_body("awake_sync", awake_sync_command);
  install_command_body("clipboard_get_text", clipboard_get_text_command);
  install_command_body("clipboard_set_text", clipboard_set_text_command);
  install_command_body("clipboard_image_to_temp", clipboard_image_to_temp_command);
  install_command_body("context_menu_status", context_menu_status_command);
  install_command_body("install_context_menu", context_menu_unsupported_command);
  install_command_body("uninstall_context_menu", context_menu_unsupported_command);
}

}  // namespace quelt_lib
