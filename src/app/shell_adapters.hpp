// The platform interfaces over the window layer's C table (platform/shell_abi.h): each call crosses
// as plain C, texts the library allocates come back with malloc and are freed here. Only the
// loader builds these.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "platform/platform.hpp"
#include "platform/shell_abi.h"

namespace quelt_lib::platform::shell_abi {

inline constexpr const char* kNoLoop = "事件循环未运行";

// Takes ownership of a malloc'd text from the library.
std::string take_text(char* text);
// A malloc'd copy for the library to free.
char* copy_text(const std::string& text);
core::Status status_of(int rc, std::string_view label);

class ShellDialogs : public Dialogs {
 public:
  explicit ShellDialogs(const QueltShellOps* ops) : ops_(ops) {}

  std::optional<std::string> pick_folder(const PickOptions& o) override;
  std::optional<std::string> pick_file(const PickOptions& o) override;
  std::optional<std::string> pick_save_path(const PickOptions& o) override;
  bool confirm(const MessageOptions& o) override;

 private:
  std::optional<std::string> pick(int kind, const PickOptions& o);

  const QueltShellOps* ops_;
};

class ShellNotifier : public Notifier {
 public:
  explicit ShellNotifier(const QueltShellOps* ops) : ops_(ops) {}
  core::Status notify(std::string_view title, std::string_view body) override;

 private:
  const QueltShellOps* ops_;
};

class ShellClipboard : public Clipboard {
 public:
  explicit ShellClipboard(const QueltShellOps* ops) : ops_(ops) {}

  core::Status write_text(std::string_view text) override;
  core::Result<std::optional<std::string>> read_text() override;
  core::Result<std::optional<RgbaImage>> read_image() override;

 private:
  const QueltShellOps* ops_;
};

// The preview window across the boundary. Its handlers stay on this side, found by label when
// the library reports a navigation, a resize or a close.
class ShellPreviewWindows : public PreviewWindows {
 public:
  explicit ShellPreviewWindows(const QueltShellOps* ops) : ops_(ops) {}

  std::optional<MonitorInfo> primary_monitor() override;
  bool has_window(std::string_view label) override;
  core::Status destroy_window(std::string_view label) override;
  core::Result<std::shared_ptr<PreviewWindow>> create_window(const PreviewWindowSpec& spec) override;

  // From the library's callbacks, on the UI thread.
  void navigation(const std::string& child, const std::string& url);
  void console(const std::string& child, const std::string& text);
  void resized(const std::string& window, uint32_t w, uint32_t h);
  // False when the window is not one of ours.
  bool close_requested(const std::string& window);

  void set_navigation(const std::string& child, std::function<void(const std::string&)> handler);
  void set_resize(const std::string& window, std::function<void(uint32_t, uint32_t)> handler);
  void set_close(const std::string& window, std::function<void()> handler);
  void forget_window(const std::string& window);
  void set_console(const std::string& child, std::function<void(const std::string&)> handler);
  void add_child_label(const std::string& window, const std::string& child);

 private:
  const QueltShellOps* ops_;
  std::mutex mu_;
  std::map<std::string, std::function<void(const std::string&)>> navigations_;
  std::map<std::string, std::function<void(const std::string&)>> consoles_;
  std::map<std::string, std::function<void(uint32_t, uint32_t)>> resizes_;
  std::map<std::string, std::function<void()>> closes_;
  std::map<std::string, std::vector<std::string>> children_;
};

class ShellApp : public App {
 public:
  explicit ShellApp(const QueltShellOps* ops)
      : ops_(ops), dialogs_(ops), notifier_(ops), clipboard_(ops), preview_(ops) {}

  core::Status emit(std::string_view event, std::string_view json_payload) override;
  bool has_window(std::string_view label) override;
  core::Status show_window(std::string_view label) override;
  core::Status hide_window(std::string_view label) override;
  core::Status unminimise_window(std::string_view label) override;
  core::Status focus_window(std::string_view label) override;
  bool is_window_focused(std::string_view label) override;
  bool exit(int code) override;
  core::Status create_tray(TrayDefinition tray) override;

  void tray_menu(const std::string& id);

  Dialogs& dialogs() override { return dialogs_; }
  Notifier& notifier() override { return notifier_; }
  Clipboard& clipboard() override { return clipboard_; }
  PreviewWindows& preview_windows() override { return preview_; }
  ShellPreviewWindows& shell_preview() { return preview_; }

 private:
  core::Status window_op(std::string_view label, int op);

  const QueltShellOps* ops_;
  ShellDialogs dialogs_;
  ShellNotifier notifier_;
  ShellClipboard clipboard_;
  ShellPreviewWindows preview_;
  std::mutex tray_mu_;
  std::optional<TrayDefinition> tray_;
};

}  // namespace quelt_lib::platform::shell_abi
