// The entry point of libquelt-shell.so: the GtkApplication (single instance through its D-Bus name),
// the event loop, and the operations the executable calls across the C boundary.
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "platform/linux/gtk_shell.hpp"

namespace quelt_lib::platform::gtk_shell {

namespace {

// Carries a std::function through GLib's untyped data pointer.
struct Posted {
  std::function<void()> work;
};

// Runs once: G_SOURCE_REMOVE drops the source, and GLib then calls free_posted. Deleting there
// rather than here also covers a source that is destroyed before it ran.
gboolean run_posted(gpointer data) {
  static_cast<Posted*>(data)->work();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<Posted*>(data); }

// Turns 32 random bytes into 64 hex digits, high half first: the byte 0xA3 becomes "a3". An empty
// result means the kernel gave no bytes, and op_run refuses to start on it.
std::string random_token() {
  unsigned char bytes[32];
  size_t got = 0;
  while (got < sizeof bytes) {
    // The call may deliver fewer bytes than asked or be interrupted by a signal, so it repeats
    // until the buffer is full.
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    got += static_cast<size_t>(n);
  }
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Runs in the primary instance alone, before its first command line is handled. A launch handed to
// a running instance does not come through here, so it calls no setup hook.
void on_startup(GApplication* app, gpointer) {
  ShellState& s = shell();
  // The window first: its page goes on loading while the setup hook runs.
  create_main_window();
  char* error = s.host->setup ? s.host->setup(s.host->ctx) : nullptr;
  if (error != nullptr) {
    // The text is kept for op_run to return after the loop, and the host's malloc'd copy is freed
    // at once.
    s.setup_error = error;
    std::free(error);
    g_application_quit(app);
    return;
  }
  s.setup_done = true;
  // The list is emptied before the replay, so a call that touched held_calls could not disturb the
  // vector being walked. setup_done is already true by then.
  for (auto& call : std::exchange(s.held_calls, {})) call();
}

// Handles this process's own launch and those forwarded from later processes. The value returned
// becomes the exit status of the process that was launched.
int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer) {
  ShellState& s = shell();
  if (!s.setup_error.empty()) return 1;
  if (g_application_command_line_get_is_remote(command_line)) {
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
    const gchar* cwd = g_application_command_line_get_cwd(command_line);
    if (s.host->second_instance) {
      // Arguments and directory are lent for the duration of the call; the array is freed right
      // after it.
      s.host->second_instance(s.host->ctx, const_cast<const char* const*>(argv),
                              static_cast<size_t>(argc), cwd);
    }
    g_strfreev(argv);
    return 0;
  }
  if (s.main_window == nullptr) create_main_window();
  gtk_window_present(GTK_WINDOW(s.main_window));
  return 0;
}

// ---- operations ----

int op_run(const QueltShellConfig* config, const QueltShellHost* host, char** error) {
  ShellState& s = shell();
  if (s.host != nullptr) {
    *error = copy_text("窗口组件已运行过一次");
    return -1;
  }
  // The struct is kept by pointer and must outlive every callback, while the config's strings are
  // copied. Being set before the steps that can fail, it also makes a second attempt after a
  // failure return the error above.
  s.host = host;
  s.app_id = config->app_id;
  s.window_label = config->window_label;
  s.window_title = config->window_title;
  s.width = config->width;
  s.height = config->height;
  s.min_width = config->min_width;
  s.min_height = config->min_height;
  s.start_path = config->start_path;
  s.bridge_token = random_token();
  if (s.bridge_token.empty()) {
    *error = copy_text("无法生成桥接令牌");
    return -1;
  }
  // Must precede loop_running: other threads read this id only after seeing that flag set, and the
  // atomic store makes the id visible to them.
  s.ui_thread = std::this_thread::get_id();

  // GtkApplication would call exit() itself without a display; fail as an error instead.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    *error = copy_text(std::string("无法打开显示 ") + (display ? display : "(DISPLAY 未设置)"));
    return -1;
  }

  s.application = gtk_application_new(s.app_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(s.application, "startup", G_CALLBACK(on_startup), nullptr);
  g_signal_connect(s.application, "command-line", G_CALLBACK(on_command_line), nullptr);

  std::vector<char*> argv;
  for (size_t i = 0; i < config->argc; ++i) argv.push_back(g_strdup(config->argv[i]));
  // The terminator is not part of argc. The copies live until the run has returned.
  argv.push_back(nullptr);

  // The page starts loading now, while the application registers (a launch that turns out to
  // hand its arguments to a running instance drops it again).
  create_main_view();
  // Set before the run so that the setup hook, which executes inside it, can already post work and
  // use call_on_ui.
  s.loop_running = true;
  int status = g_application_run(G_APPLICATION(s.application), static_cast<int>(config->argc),
                                 argv.data());
  // Cleared before the teardown, so new work is refused and threads waiting in call_on_ui give up
  // at their next check, within about 100 ms.
  s.loop_running = false;

  for (char* arg : argv) g_free(arg);
  destroy_child_windows();
  drop_main_view();
  if (s.main_window != nullptr) {
    // Ends the web content process now rather than at the process's exit.
    gtk_widget_destroy(s.main_window);
    s.main_window = nullptr;
    // The view was destroyed with its window, so the pointer must not outlive it.
    s.main_view = nullptr;
  }
  if (!s.setup_error.empty()) {
    *error = copy_text(s.setup_error);
    return -1;
  }
  // A requested exit code wins over GLib's status: after op_exit_loop(3) this returns 3.
  return s.exit_requested ? s.exit_code : status;
}

// Name and payload are copied before posting, so the caller's buffers are free for reuse on
// return. The payload goes by its length and needs no terminator.
int op_emit(const char* name, const char* payload, size_t payload_len) {
  std::string event(name);
  std::string text(payload, payload_len);
  bool queued = post_ui([event = std::move(event), text = std::move(text)] {
    deliver_event(event, text);
  });
  return queued ? QUELT_SHELL_OK : QUELT_SHELL_NO_LOOP;
}

void op_answer(QueltShellCall* call, const char* text, size_t text_len) {
  // The one copy out of the caller's buffer: WebKit reads the reply from these bytes.
  std::shared_ptr<GBytes> settlement(g_bytes_new(text, text_len), g_bytes_unref);
  // Without a loop the page is gone too; the call is left to the process's end.
  post_ui([call, settlement] { settle_call(call, settlement.get()); });
}

// Gives 0 both for an unknown label and when no loop runs.
int op_has_window(const char* label) {
  std::string wanted(label);
  std::optional<bool> found =
      call_on_ui<bool>([wanted] { return find_window(wanted.c_str()) != nullptr; });
  return found.value_or(false) ? 1 : 0;
}

int op_window_op(const char* label, int op) {
  std::string wanted(label);
  std::optional<int> rc = call_on_ui<int>([wanted, op] {
    GtkWindow* window = find_window(wanted.c_str());
    if (window == nullptr) return static_cast<int>(QUELT_SHELL_NO_WINDOW);
    return window_request(window, op);
  });
  return rc.value_or(QUELT_SHELL_NO_LOOP);
}

}  // namespace

// Touches the widget directly, so callers must already be on the UI thread; op_window_op and
// post_window_op get there in their own ways. An op outside the four cases changes nothing and
// yields QUELT_SHELL_FAILED.
int window_request(GtkWindow* window, int op) {
  switch (op) {
    case QUELT_WINDOW_SHOW:
      gtk_widget_show(GTK_WIDGET(window));
      break;
    case QUELT_WINDOW_HIDE:
      gtk_widget_hide(GTK_WIDGET(window));
      break;
    case QUELT_WINDOW_UNMINIMISE:
      gtk_window_deiconify(window);
      break;
    case QUELT_WINDOW_FOCUS:
      gtk_window_present(window);
      break;
    default:
      return static_cast<int>(QUELT_SHELL_FAILED);
  }
  return static_cast<int>(QUELT_SHELL_OK);
}

namespace {

int op_window_focused(const char* label) {
  std::string wanted(label);
  std::optional<bool> focused = call_on_ui<bool>([wanted] {
    GtkWindow* window = find_window(wanted.c_str());
    return window != nullptr && gtk_window_is_active(window);
  });
  return focused.value_or(false) ? 1 : 0;
}

int op_exit_loop(int code) {
  bool queued = post_ui([code] {
    ShellState& s = shell();
    // The first request decides the code: 2 followed by 0 ends the run with 2.
    if (!s.exit_requested) {
      s.exit_requested = true;
      s.exit_code = code;
    }
    g_application_quit(G_APPLICATION(s.application));
  });
  return queued ? QUELT_SHELL_OK : QUELT_SHELL_NO_LOOP;
}

// Filled by position, so the order must match the members of QueltShellOps. Several neighbours
// share a signature, such as op_has_window and destroy_window, and swapping those would compile
// without complaint.
const QueltShellOps kOps = {
    QUELT_SHELL_ABI_VERSION,
    op_run,
    op_emit,
    op_answer,
    op_has_window,
    op_window_op,
    op_window_focused,
    op_exit_loop,
    create_tray,
    notify,
    pick,
    confirm,
    clipboard_write_text,
    clipboard_read_text,
    clipboard_read_image,
    snapshot,
    primary_monitor,
    create_child_window,
    destroy_window,
    add_child,
    place_child,
    evaluate,
    post_window_op,
    inner_size,
    child_scale,
    snapshot_child,
};

}  // namespace

// Built on first use, which the language makes safe across threads, and kept until the process
// ends.
ShellState& shell() {
  static ShellState state;
  return state;
}

// The extra byte carries the terminator. Returns null when malloc fails.
char* copy_text(const std::string& text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out != nullptr) std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

// Before op_run has stored an id, the default one equals no running thread, so this is false
// everywhere.
bool on_ui_thread() { return std::this_thread::get_id() == shell().ui_thread; }

bool post_ui(std::function<void()> work) {
  if (!shell().loop_running.load()) return false;
  // Default priority instead of the usual idle one puts posted work ahead of GTK's redraws.
  // Sources of equal priority run in the order they were added, which keeps events and window
  // requests in sequence.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new Posted{std::move(work)}, free_posted);
  return true;
}

}  // namespace quelt_lib::platform::gtk_shell

// C linkage keeps the symbol's name plain for lookup in the library. The table is static and must
// not be freed.
extern "C" __attribute__((visibility("default"))) const QueltShellOps* quelt_shell_entry(void) {
  return &quelt_lib::platform::gtk_shell::kOps;
}
