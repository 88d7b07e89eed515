// In-process stand-ins for the desktop: they record what the application asks of the window layer
// and answer from a script, so tests can drive tray, window events, dialogs and the clipboard
// without a display.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/headless/headless_preview.hpp"
#include "platform/platform.hpp"

namespace quelt_lib::platform::headless {

class HeadlessDialogs : public Dialogs {
 public:
  enum class Kind { Folder, File, Save, Confirm };
  struct Call {
    Kind kind;
    PickOptions pick;        // Folder, File, Save
    MessageOptions message;  // Confirm
  };

  // Answers are taken in order, one per call of that kind; with none left a picker answers
  // nullopt (cancelled) and confirm answers false.
  void answer_pick(Kind kind, std::optional<std::string> path);
  void answer_confirm(bool confirmed);
  std::vector<Call> calls() const;

  std::optional<std::string> pick_folder(const PickOptions& options) override;
  std::optional<std::string> pick_file(const PickOptions& options) override;
  std::optional<std::string> pick_save_path(const PickOptions& options) override;
  bool confirm(const MessageOptions& options) override;

 private:
  std::optional<std::string> pick(Kind kind, const PickOptions& options);

  mutable std::mutex mu_;
  std::map<Kind, std::deque<std::optional<std::string>>> picks_;
  std::deque<bool> confirms_;
  std::vector<Call> calls_;
};

class HeadlessNotifier : public Notifier {
 public:
  struct Shown {
    std::string title;
    std::string body;
  };
  // Every later notify fails with this text (nullopt: succeeds again). Failed ones are not shown.
  void fail_with(std::optional<std::string> error);
  std::vector<Shown> shown() const;

  core::Status notify(std::string_view title, std::string_view body) override;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> error_;
  std::vector<Shown> shown_;
};

class HeadlessClipboard : public Clipboard {
 public:
  // What the clipboard holds. Writing text replaces both.
  void hold_text(std::optional<std::string> text);
  void hold_image(std::optional<RgbaImage> image);
  // The next `count` write attempts fail, each with the text "<error> #<n>" (n from 1), so a test
  // can tell which attempt's text reached the caller.
  void fail_writes(int count, std::string error);
  // Every read fails with this text, as if the clipboard could not be opened.
  void fail_reads(std::optional<std::string> error);
  std::optional<std::string> text() const;
  int write_attempts() const;

  core::Status write_text(std::string_view text) override;
  core::Result<std::optional<std::string>> read_text() override;
  core::Result<std::optional<RgbaImage>> read_image() override;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> text_;
  std::optional<RgbaImage> image_;
  int failing_writes_ = 0;
  int failed_writes_ = 0;
  std::string write_error_;
  std::optional<std::string> read_error_;
  int attempts_ = 0;
};

struct EmittedEvent {
  std::string name;
  std::string payload;
};

class HeadlessApp : public App {
 public:
  // The windows that exist, all shown, none focused.
  explicit HeadlessApp(std::vector<std::string> window_labels = {"main"});

  // ---- what the application did ----
  std::vector<EmittedEvent> emitted() const;
  // Waits until at least `count` events were emitted in all; false after a few seconds without
  // them (a hung sender), so a broken test fails instead of hanging.
  bool wait_for_emits(size_t count) const;
  // "show main", "unminimise main", "focus main", "hide main", in call order, failed ones too.
  std::vector<std::string> window_calls() const;
  bool window_visible(std::string_view label) const;
  std::optional<int> exit_code() const;  // the code of the first exit request taken

  // ---- script ----
  void fail_emits(std::optional<std::string> error);
  void fail_window_calls(std::optional<std::string> error);
  void fail_tray(std::optional<std::string> error);
  void set_focused(std::string_view label, bool focused);
  // While false, exit requests are refused, as when no event loop runs.
  void set_loop_running(bool running);

  // ---- the toolkit's side: drives the installed hooks as the real window layer would ----
  void install(ShellHooks hooks);
  core::Status run_setup();
  void request_close(std::string_view label);  // the close itself never happens here
  void focus_changed(std::string_view label, bool focused);
  void second_launch(std::vector<std::string> args, std::string cwd);
  const std::optional<TrayDefinition>& tray() const { return tray_; }
  void choose_tray_item(const std::string& id);
  void tray_icon_event(const TrayIconEvent& event);

  HeadlessDialogs& headless_dialogs() { return dialogs_; }
  HeadlessNotifier& headless_notifier() { return notifier_; }
  HeadlessClipboard& headless_clipboard() { return clipboard_; }
  HeadlessPreviewWindows& headless_preview() { return preview_; }

  // ---- App ----
  core::Status emit(std::string_view event, std::string_view json_payload) override;
  bool has_window(std::string_view label) override;
  core::Status show_window(std::string_view label) override;
  core::Status hide_window(std::string_view label) override;
  core::Status unminimise_window(std::string_view label) override;
  core::Status focus_window(std::string_view label) override;
  bool is_window_focused(std::string_view label) override;
  bool exit(int code) override;
  core::Status create_tray(TrayDefinition tray) override;
  Dialogs& dialogs() override { return dialogs_; }
  Notifier& notifier() override { return notifier_; }
  Clipboard& clipboard() override { return clipboard_; }
  PreviewWindows& preview_windows() override { return preview_; }

 private:
  struct Window {
    bool visible = true;
    bool focused = false;
  };
  core::Status window_call(std::string_view verb, std::string_view label);

  mutable std::mutex mu_;
  mutable std::condition_variable emitted_cv_;
  std::vector<EmittedEvent> emitted_;
  std::optional<std::string> emit_error_;
  std::map<std::string, Window, std::less<>> windows_;
  std::vector<std::string> window_calls_;
  std::optional<std::string> window_error_;
  std::optional<std::string> tray_error_;
  bool loop_running_ = true;
  std::optional<int> exit_code_;

  // Set up before the threads under test start; not guarded.
  ShellHooks hooks_;
  std::optional<TrayDefinition> tray_;

  HeadlessDialogs dialogs_;
  HeadlessNotifier notifier_;
  HeadlessClipboard clipboard_;
  HeadlessPreviewWindows preview_;
};

}  // namespace quelt_lib::platform::headless
