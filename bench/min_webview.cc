// The baseline of the desktop start: the least a WebKitGTK window can do to hear from its page.
// One window, one web view, a trivial page whose inline script posts one message to native code;
// the instant that message arrives is printed (CLOCK_MONOTONIC, shared by every process of the
// machine) and the program ends. Built beside bench_shell_startup, which runs it in turns with
// the desktop start (a .cc file, so that bench/'s glob of plain benchmarks leaves it out).
#include <gtk/gtk.h>
#include <time.h>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace {

constexpr const char* kHandler = "bench";
constexpr const char* kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>min</title></head>"
    "<body><p>min</p><script>window.webkit.messageHandlers.bench.postMessage('ready');</script>"
    "</body></html>";

long long monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
  std::printf("first-message %lld\n", monotonic_ns());
  std::fflush(stdout);
  gtk_main_quit();
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "min_webview: no display\n");
    return 1;
  }
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, kHandler);
  g_signal_connect(content, "script-message-received::bench", G_CALLBACK(on_message), nullptr);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  gtk_main();
  gtk_widget_destroy(window);
  return 0;
}
