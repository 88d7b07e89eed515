#include "app/app_commands.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "ipc/command_table.hpp"
#include "app/setup_steps.hpp"
#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/ids.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "platform/platform.hpp"
#include "platform/services.hpp"

namespace quelt_lib {

namespace {

// ---- PNG through libvips, loaded on first use ----------------------------------------------
// Linking libvips would make every relay run load a hundred libraries (about 40 ms a start);
// only this command needs it, so it is opened when the first image is pasted.

struct Vips {
  using ImageFromMemory = void* (*)(const void*, size_t, int, int, int, int);
  using PngSaveBuffer = int (*)(void*, void**, size_t*, ...);
  using ErrorBuffer = const char* (*)();
  using Unref = void (*)(void*);

  ImageFromMemory image_from_memory = nullptr;
  PngSaveBuffer png_save_buffer = nullptr;
  ErrorBuffer error_buffer = nullptr;
  void (*error_clear)() = nullptr;
  Unref object_unref = nullptr;
  Unref free = nullptr;
  std::string load_error;
};

constexpr int kVipsFormatUchar = 0;

const Vips& vips() {
  static const Vips loaded = [] {
    Vips v;
    void* lib = dlopen("libvips.so.42", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      v.load_error = std::string("无法加载图像编码库: ") + dlerror();
      return v;
    }
    auto init = reinterpret_cast<int (*)(const char*)>(dlsym(lib, "vips_init"));
    v.image_from_memory =
        reinterpret_cast<Vips::ImageFromMemory>(dlsym(lib, "vips_image_new_from_memory_copy"));
    v.png_save_buffer = reinterpret_cast<Vips::PngSaveBuffer>(dlsym(lib, "vips_pngsave_buffer"));
    v.error_buffer = reinterpret_cast<Vips::ErrorBuffer>(dlsym(lib, "vips_error_buffer"));
    v.error_clear = reinterpret_cast<void (*)()>(dlsym(lib, "vips_error_clear"));
    v.object_unref = reinterpret_cast<Vips::Unref>(dlsym(lib, "g_object_unref"));
    v.free = reinterpret_cast<Vips::Unref>(dlsym(lib, "g_free"));
    if (!init || !v.image_from_memory || !v.png_save_buffer || !v.error_buffer ||
        !v.error_clear || !v.object_unref || !v.free) {
      v.load_error = "无法加载图像编码库: 缺少函数";
      v.png_save_buffer = nullptr;
      return v;
    }
    if (init("quelt") != 0) {
      v.load_error = std::string("无法加载图像编码库: ") + v.error_buffer();
      v.png_save_buffer = nullptr;
    }
    return v;
  }();
  return loaded;
}

std::string take_vips_error(const Vips& v) {
  std::string text = v.error_buffer();
  v.error_clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text.empty() ? "图像编码失败" : text;
}

// ---- Files ------------------------------------------------------------------------------------

core::Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(core::os_error_text(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void default_pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// "paste-<ms>-<random>.png", created exclusively: a name nobody can have made or linked first.
core::Result<std::filesystem::path> write_paste_file(const std::string& png) {
  core::Result<std::filesystem::path> dir = core::private_temp_dir();
  if (!dir) return core::fail(dir.error());
  std::filesystem::path path;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    path = *dir / ("paste-" + std::to_string(core::now_ms()) + "-" + core::random_hex(8) + ".png");
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return core::fail(core::os_error_text(errno));
  }
  if (fd < 0) return core::fail(core::os_error_text(EEXIST));
  core::Status written = write_all(fd, png);
  const int close_errno = ::close(fd) == 0 ? 0 : errno;
  if (!written) return core::fail(written.error());
  if (close_errno != 0) return core::fail(core::os_error_text(close_errno));
  return path;
}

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
  if (board == nullptr) return null_answer();
  std::optional<std::string> text = read_clipboard_text(*board);
  if (!text) return null_answer();
  return core::json::ordered_json(*text);
}

CommandResult clipboard_image_to_temp_command(CommandCall&) {
  platform::Clipboard* board = clipboard();
  if (board == nullptr) return core::fail(kShellNotReady);
  auto saved = clipboard_image_to_temp(*board);
  if (!saved) return core::fail(saved.error());
  if (!*saved) return null_answer();
  return core::json::ordered_json(core::text::from_utf8_lossy((*saved)->string()));
}

CommandResult awake_sync_command(CommandCall& call) {
  const bool enabled = call.arg<bool>("enabled");
  const bool active = call.arg<bool>("active");
  return from_status(awake_sync(enabled, active));
}

CommandResult context_menu_status_command(CommandCall&) { return core::json::ordered_json(false); }

CommandResult context_menu_unsupported_command(CommandCall&) {
  return core::fail(kContextMenuUnsupported);
}

}  // namespace

// ---- Clipboard --------------------------------------------------------------------------------

core::Status write_clipboard_text(platform::Clipboard& clipboard, std::string_view text,
                                  void (*pause)(int ms)) {
  if (pause == nullptr) pause = default_pause;
  constexpr int kAttempts = 8;
  std::string last_error;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    core::Status s = clipboard.write_text(text);
    if (s) return {};
    last_error = s.error();
    if (attempt < kAttempts) pause(attempt * 20);
  }
  return core::fail(kClipboardWriteFailed + last_error);
}

std::optional<std::string> read_clipboard_text(platform::Clipboard& clipboard) {
  auto text = clipboard.read_text();
  if (!text || !*text || (*text)->empty()) return std::nullopt;
  return **text;
}

core::Result<std::optional<std::filesystem::path>> clipboard_image_to_temp(
    platform::Clipboard& clipboard) {
  auto image = clipboard.read_image();
  if (!image) return core::fail(image.error());
  if (!*image) return std::optional<std::filesystem::path>();
  const platform::RgbaImage& img = **image;
  // Encoded before anything is created, so a failed encoding leaves no file behind.
  core::Result<std::string> png = encode_png_rgba(img.pixels, img.width, img.height);
  if (!png) return core::fail(png.error());
  core::Result<std::filesystem::path> path = write_paste_file(*png);
  if (!path) return core::fail(path.error());
  return std::optional<std::filesystem::path>(*path);
}

// ---- PNG ----------------------------------------------------------------------------------------

core::Result<std::string> encode_png_rgba(std::string_view rgba, uint32_t width, uint32_t height) {
  const Vips& v = vips();
  if (v.png_save_buffer == nullptr) return core::fail(v.load_error);
  if (width == 0 || height == 0) return core::fail("图像宽度或高度为 0");
  if (rgba.size() != static_cast<size_t>(width) * height * 4) return core::fail("图像数据长度不符");
  void* image = v.image_from_memory(rgba.data(), rgba.size(), static_cast<int>(width),
                                    static_cast<int>(height), 4, kVipsFormatUchar);
  if (image == nullptr) return core::fail(take_vips_error(v));
  void* buf = nullptr;
  size_t len = 0;
  int rc = v.png_save_buffer(image, &buf, &len, static_cast<void*>(nullptr));
  v.object_unref(image);
  if (rc != 0) {
    if (buf != nullptr) v.free(buf);
    return core::fail(take_vips_error(v));
  }
  std::string out(static_cast<const char*>(buf), len);
  v.free(buf);
  return out;
}

// ---- Keep-awake -------------------------------------------------------------------------------

core::Status awake_sync(bool enabled, bool active) { return platform::services().keep_awake().hold(enabled && active); }

void stop_awake_process() { platform::services().keep_awake().shut_down(); }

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
