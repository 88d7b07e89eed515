/*
 * Keeps the state of a pretend desktop in memory: calls made by the application are logged, and
 * scripted answers or errors decide what they return. Each class guards its log and script with
 * its own mutex, so threads under test can call in while the test reads copies. HeadlessApp also
 * plays the toolkit: install stores the hooks, and methods such as request_close or
 * choose_tray_item then call them on the caller's thread. Those hook calls run without the mutex
 * held, because a hook usually calls back into the app.
 */
#include "platform/headless/headless_app.hpp"

#include <chrono>
#include <utility>

namespace quelt_lib::platform::headless {

namespace {

// Upper bound for wait_for_emits; a passing test returns as soon as the events are there.
constexpr std::chrono::seconds kHungWait{10};

std::string no_window(std::string_view label) { return "窗口不存在: " + std::string(label); }

}  // namespace

// ---- HeadlessDialogs --------------------------------------------------------------------------

void HeadlessDialogs::answer_pick(Kind kind, std::optional<std::string> path) {
  std::lock_guard lock(mu_);
  picks_[kind].push_back(std::move(path));
}

void HeadlessDialogs::answer_confirm(bool confirmed) {
  std::lock_guard lock(mu_);
  confirms_.push_back(confirmed);
}

std::vector<HeadlessDialogs::Call> HeadlessDialogs::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// Shared by the three pickers. The call is logged before the queue is looked at, so unscripted
// calls show up in calls() too. A queued nullopt is an answer of its own: after "a" and nullopt
// for File, pick_file gives "a", then a cancel from the queue, then cancels because it is empty.
std::optional<std::string> HeadlessDialogs::pick(Kind kind, const PickOptions& options) {
  std::lock_guard lock(mu_);
  calls_.push_back(Call{kind, options, {}});
  auto& queue = picks_[kind];
  if (queue.empty()) return std::nullopt;
  std::optional<std::string> answer = std::move(queue.front());
  queue.pop_front();
  return answer;
}

std::optional<std::string> HeadlessDialogs::pick_folder(const PickOptions& options) {
  return pick(Kind::Folder, options);
}

std::optional<std::string> HeadlessDialogs::pick_file(const PickOptions& options) {
  return pick(Kind::File, options);
}

std::optional<std::string> HeadlessDialogs::pick_save_path(const PickOptions& options) {
  return pick(Kind::Save, options);
}

// Confirm answers have their own queue, so they are not used up by pickers. With none left the
// answer is the cautious one, false.
bool HeadlessDialogs::confirm(const MessageOptions& options) {
  std::lock_guard lock(mu_);
  calls_.push_back(Call{Kind::Confirm, {}, options});
  if (confirms_.empty()) return false;
  bool answer = confirms_.front();
  confirms_.pop_front();
  return answer;
}

// ---- HeadlessNotifier -------------------------------------------------------------------------

void HeadlessNotifier::fail_with(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  error_ = std::move(error);
}

std::vector<HeadlessNotifier::Shown> HeadlessNotifier::shown() const {
  std::lock_guard lock(mu_);
  return shown_;
}

core::Status HeadlessNotifier::notify(std::string_view title, std::string_view body) {
  std::lock_guard lock(mu_);
  // Returns before the push, so a failed notification leaves no trace in shown().
  if (error_) return core::fail(*error_);
  shown_.push_back(Shown{std::string(title), std::string(body)});
  return {};
}

// ---- HeadlessClipboard ------------------------------------------------------------------------

void HeadlessClipboard::hold_text(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  text_ = std::move(text);
}

// Leaves the text alone, so a test can have text and image held together.
void HeadlessClipboard::hold_image(std::optional<RgbaImage> image) {
  std::lock_guard lock(mu_);
  image_ = std::move(image);
}

// Restarts the numbering but not attempts_. After fail_writes(2, "busy") the writes give "busy
// #1", "busy #2", then succeed, and write_attempts() has grown by 3.
void HeadlessClipboard::fail_writes(int count, std::string error) {
  std::lock_guard lock(mu_);
  failing_writes_ = count;
  failed_writes_ = 0;
  write_error_ = std::move(error);
}

void HeadlessClipboard::fail_reads(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  read_error_ = std::move(error);
}

std::optional<std::string> HeadlessClipboard::text() const {
  std::lock_guard lock(mu_);
  return text_;
}

int HeadlessClipboard::write_attempts() const {
  std::lock_guard lock(mu_);
  return attempts_;
}

// Counts the attempt before deciding its outcome. A failing write returns early and leaves the
// held text and image as they were.
core::Status HeadlessClipboard::write_text(std::string_view text) {
  std::lock_guard lock(mu_);
  ++attempts_;
  if (failing_writes_ > 0) {
    --failing_writes_;
    ++failed_writes_;
    return core::fail(write_error_ + " #" + std::to_string(failed_writes_));
  }
  text_ = std::string(text);
  image_.reset();
  return {};
}

core::Result<std::optional<std::string>> HeadlessClipboard::read_text() {
  std::lock_guard lock(mu_);
  // A scripted error is different from an empty clipboard, which is a success holding nullopt.
  if (read_error_) return core::fail(*read_error_);
  return text_;
}

core::Result<std::optional<RgbaImage>> HeadlessClipboard::read_image() {
  std::lock_guard lock(mu_);
  if (read_error_) return core::fail(*read_error_);
  return image_;
}

// ---- HeadlessApp ------------------------------------------------------------------------------

HeadlessApp::HeadlessApp(std::vector<std::string> window_labels) {
  // Labels are map keys, so a label given twice still makes one window.
  for (std::string& label : window_labels) windows_.emplace(std::move(label), Window{});
}

std::vector<EmittedEvent> HeadlessApp::emitted() const {
  std::lock_guard lock(mu_);
  return emitted_;
}

// The count is a total since construction, not since the call: after two events, wait for 3 to see
// one more. Returns at once if they are already there; failed emits do not count.
bool HeadlessApp::wait_for_emits(size_t count) const {
  std::unique_lock lock(mu_);
  return emitted_cv_.wait_for(lock, kHungWait, [&] { return emitted_.size() >= count; });
}

std::vector<std::string> HeadlessApp::window_calls() const {
  std::lock_guard lock(mu_);
  return window_calls_;
}

bool HeadlessApp::window_visible(std::string_view label) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  return it != windows_.end() && it->second.visible;
}

std::optional<int> HeadlessApp::exit_code() const {
  std::lock_guard lock(mu_);
  return exit_code_;
}

void HeadlessApp::fail_emits(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  emit_error_ = std::move(error);
}

void HeadlessApp::fail_window_calls(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  window_error_ = std::move(error);
}

void HeadlessApp::fail_tray(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  tray_error_ = std::move(error);
}

// Changes the flag without telling the hooks; focus_changed does both. An unknown label is
// ignored.
void HeadlessApp::set_focused(std::string_view label, bool focused) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it != windows_.end()) it->second.focused = focused;
}

void HeadlessApp::set_loop_running(bool running) {
  std::lock_guard lock(mu_);
  loop_running_ = running;
}

void HeadlessApp::install(ShellHooks hooks) { hooks_ = std::move(hooks); }

// Needs install first to have any effect; without a setup hook it reports success.
core::Status HeadlessApp::run_setup() {
  if (!hooks_.setup) return {};
  return hooks_.setup(*this);
}

// The mutex is not taken here: it is not recursive, so a hook that answers with hide_window would
// deadlock on it.
void HeadlessApp::request_close(std::string_view label) {
  if (hooks_.on_window_event) {
    hooks_.on_window_event(*this, WindowEvent{WindowEvent::Kind::CloseRequested,
                                              std::string(label), false});
  }
}

void HeadlessApp::focus_changed(std::string_view label, bool focused) {
  // The flag is set first, so a hook that asks is_window_focused already sees the new state.
  set_focused(label, focused);
  if (hooks_.on_window_event) {
    hooks_.on_window_event(*this,
                           WindowEvent{WindowEvent::Kind::Focus, std::string(label), focused});
  }
}

void HeadlessApp::second_launch(std::vector<std::string> args, std::string cwd) {
  if (hooks_.on_second_instance) hooks_.on_second_instance(*this, args, cwd);
}

// Does nothing until create_tray has stored a definition with a menu handler.
void HeadlessApp::choose_tray_item(const std::string& id) {
  if (tray_ && tray_->on_menu) tray_->on_menu(*this, id);
}

void HeadlessApp::tray_icon_event(const TrayIconEvent& event) {
  if (tray_ && tray_->on_icon) tray_->on_icon(*this, event);
}

core::Status HeadlessApp::emit(std::string_view event, std::string_view json_payload) {
  {
    std::lock_guard lock(mu_);
    if (emit_error_) return core::fail(*emit_error_);
    emitted_.push_back(EmittedEvent{std::string(event), std::string(json_payload)});
  }
  // Notified after the lock is released, so a woken waiter can take the mutex straight away.
  emitted_cv_.notify_all();
  return {};
}

bool HeadlessApp::has_window(std::string_view label) {
  std::lock_guard lock(mu_);
  return windows_.find(label) != windows_.end();
}

// Common path of the four window requests. It logs first, then applies the scripted error, then
// looks for the window, so failed requests are in window_calls() as well. "unminimise" passes the
// same checks but changes no state.
core::Status HeadlessApp::window_call(std::string_view verb, std::string_view label) {
  std::lock_guard lock(mu_);
  window_calls_.push_back(std::string(verb) + " " + std::string(label));
  if (window_error_) return core::fail(*window_error_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return core::fail(no_window(label));
  if (verb == "show") it->second.visible = true;
  if (verb == "hide") {
    it->second.visible = false;
    // A hidden window cannot keep the focus, so a later show leaves it visible but unfocused.
    it->second.focused = false;
  }
  if (verb == "focus") it->second.focused = true;
  return {};
}

core::Status HeadlessApp::show_window(std::string_view label) { return window_call("show", label); }

core::Status HeadlessApp::hide_window(std::string_view label) { return window_call("hide", label); }

core::Status HeadlessApp::unminimise_window(std::string_view label) {
  return window_call("unminimise", label);
}

core::Status HeadlessApp::focus_window(std::string_view label) {
  return window_call("focus", label);
}

bool HeadlessApp::is_window_focused(std::string_view label) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  return it != windows_.end() && it->second.focused;
}

// Keeps the first code only: exit(1) then exit(2) both return true and exit_code() stays 1. With
// the loop stopped it returns false and records nothing.
bool HeadlessApp::exit(int code) {
  std::lock_guard lock(mu_);
  if (!loop_running_) return false;
  if (!exit_code_) exit_code_ = code;
  return true;
}

core::Status HeadlessApp::create_tray(TrayDefinition tray) {
  {
    std::lock_guard lock(mu_);
    // Failing here leaves any earlier tray in place. The lock covers the scripted error, not
    // tray_.
    if (tray_error_) return core::fail(*tray_error_);
  }
  tray_ = std::move(tray);
  return {};
}

}  // namespace quelt_lib::platform::headless
