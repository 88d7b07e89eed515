// Windows holding child web views, for the page preview: a GtkLayout with the views at places the
// application chooses, the app page with the bridge and an outside page with neither bridge nor
// events, main-frame address changes reported, resizes reported in pixels, closes left to the host.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "platform/linux/gtk_shell.hpp"
#include "platform/web_origin.hpp"

namespace quelt_lib::platform::gtk_shell {

namespace {

// Child windows and child views both carry their label under this key, as a copy the object itself
// frees. A signal handler can thus name its source without searching the maps.
constexpr const char* kLabelKey = "quelt-child-label";
// The prefix is spelled out again inside kConsoleForwarder, and the handler name recurs there and
// in the signal detail in forwarding_console. All of them must change together, or messages stop
// arriving without an error.
constexpr const char* kConsolePrefix = "__QUELT_";
// An outside page's picker messages reach the host through a handler of that view alone: the
// engine has no DevTools endpoint to read the console from.
constexpr const char* kPickHandler = "queltPick";
// Wraps console.log so that a first argument that is a string with the prefix is also posted to
// the handler. For console.log('__QUELT_a', 1) the handler gets '__QUELT_a' alone, while the
// console still gets both arguments. The try block keeps a failed post from breaking the page's
// own logging.
constexpr const char* kConsoleForwarder =
    "(function(){var log=console.log;console.log=function(){try{var t=arguments[0];"
    "if(typeof t==='string'&&t.indexOf('__QUELT_')===0)window.webkit.messageHandlers.queltPick.postMessage(t);"
    "}catch(e){}return log.apply(console,arguments);};})();";

// Page script can post to the handler without going through console.log, so type and prefix are
// tested again here. The label is the copy bound to the signal connection. The text is freed right
// after the host call, so the host must copy what it wants to keep.
void on_pick_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer label) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  ShellState& s = shell();
  if (text != nullptr && std::strncmp(text, kConsolePrefix, std::strlen(kConsolePrefix)) == 0 && s.host->console_text) {
    s.host->console_text(s.host->ctx, static_cast<const char*>(label), text);
  }
  g_free(text);
}

// Builds the content manager for one outside view and hands the caller its reference. The label
// copy belongs to the signal connection and is freed when that is destroyed, so it lives as long
// as on_pick_message can run.
WebKitUserContentManager* forwarding_console(const std::string& child) {
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(manager, kPickHandler);
  g_signal_connect_data(manager, "script-message-received::queltPick", G_CALLBACK(on_pick_message),
                        g_strdup(child.c_str()), reinterpret_cast<GClosureNotify>(+[](gpointer data, GClosure*) { g_free(data); }),
                        GConnectFlags(0));
  // Injected at document start, so that console.log is wrapped before the page's own scripts run,
  // and in the top frame alone, so that logging inside embedded frames is not forwarded.
  WebKitUserScript* script = webkit_user_script_new(kConsoleForwarder, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  return manager;
}

// What a snapshot needs to remember between the request and WebKit's later answer. The clip is in
// CSS pixels and scale is output pixels per CSS pixel. Whoever holds the job last deletes it:
// snapshot_child on its early ends, otherwise on_snapshot.
struct SnapshotJob {
  double x, y, width, height, scale;
  void (*done)(void*, const unsigned char*, size_t, const char*);
  void* ctx;
};

// Cairo delivers the PNG in pieces, so each call appends to the string given as the closure.
cairo_status_t append_png(void* out, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// The whole document's picture, cropped to the clip and scaled to the pixels asked for.
void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  // Owned from here on, so every return below frees the job after its one call of done.
  std::unique_ptr<SnapshotJob> job(static_cast<SnapshotJob*>(data));
  GError* error = nullptr;
  cairo_surface_t* full = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (full == nullptr) {
    job->done(job->ctx, nullptr, 0, error != nullptr ? error->message : "截图失败");
    g_clear_error(&error);
    return;
  }
  // Rounded to the nearest pixel: a width of 300.4 at scale 1.5 gives 450.6, hence 451. The lower
  // bound of 1 keeps an empty or tiny clip from asking for an image without pixels.
  const int width = std::max(1, static_cast<int>(std::lround(job->width * job->scale)));
  const int height = std::max(1, static_cast<int>(std::lround(job->height * job->scale)));
  cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(out);
  // User space in CSS pixels; the snapshot carries its own device scale.
  cairo_scale(cr, job->scale, job->scale);
  // The negative offset brings the clip's corner to the origin. With x = 10 and scale 2, the
  // document's column 10 lands on pixel 0 and column 15 on pixel 10. Parts of the clip outside the
  // document stay transparent, as a new ARGB surface is.
  cairo_set_source_surface(cr, full, -job->x, -job->y);
  cairo_paint(cr);
  cairo_destroy(cr);
  std::string png;
  // Failures of the surface or the drawing before it also show up here, because cairo keeps an
  // error in the object and reports it on later use.
  const cairo_status_t written = cairo_surface_write_to_png_stream(out, append_png, &png);
  cairo_surface_destroy(out);
  cairo_surface_destroy(full);
  if (written != CAIRO_STATUS_SUCCESS) {
    job->done(job->ctx, nullptr, 0, cairo_status_to_string(written));
    return;
  }
  // The bytes belong to the local string, so the pointer is good during the call of done and no
  // longer.
  job->done(job->ctx, reinterpret_cast<const unsigned char*>(png.data()), png.size(), nullptr);
}

const char* child_label_of(gpointer object) {
  return static_cast<const char*>(g_object_get_data(G_OBJECT(object), kLabelKey));
}

// Returning TRUE stops GTK's default handling, which would destroy the window while child_windows
// and child_views still point into it.
gboolean on_child_delete(GtkWidget* window, GdkEvent*, gpointer) {
  ShellState& s = shell();
  const char* label = child_label_of(window);
  if (label != nullptr && s.host->window_event) {
    s.host->window_event(s.host->ctx, label, QUELT_WINDOW_EVENT_CLOSE_REQUESTED, 0);
  }
  return TRUE;  // never closed here: the host hides it
}

// Reported once per new size, in pixels.
void on_child_window_size(GtkWidget* window, GdkRectangle*, gpointer) {
  ShellState& s = shell();
  const char* label = child_label_of(window);
  if (label == nullptr) return;
  auto it = s.child_windows.find(label);
  if (it == s.child_windows.end()) return;
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(window), &width, &height);
  // GTK allocates again for reasons other than a new size, such as a changed child, and those
  // rounds end here.
  if (width == it->second.last_width && height == it->second.last_height) return;
  // Stored before the host is told, so that an allocation set off from inside the callback finds
  // this size already reported.
  it->second.last_width = width;
  it->second.last_height = height;
  // GTK sizes are in logical units: a window of 900 by 700 at factor 2 is reported as 1800 by
  // 1400.
  const int scale = gtk_widget_get_scale_factor(window);
  if (s.host->resized) {
    s.host->resized(s.host->ctx, label, static_cast<uint32_t>(width * scale), static_cast<uint32_t>(height * scale));
  }
}

// The view's address is its main frame's: a frame's loads and a link aimed at a named frame leave
// it alone, while the page's own loads, redirects and history steps change it.
void on_page_uri(WebKitWebView* view, GParamSpec*, gpointer) {
  const char* uri = webkit_web_view_get_uri(view);
  ShellState& s = shell();
  const char* label = child_label_of(view);
  if (uri != nullptr && *uri != '\0' && label != nullptr && s.host->navigation) {
    s.host->navigation(s.host->ctx, label, uri);
  }
}

// Removes the map entries alone; the widgets are children of the window and go when destroy_window
// destroys it. Erasing yields the next iterator, so the loop must not advance once more after it.
void forget_views_of(const std::string& window_label) {
  ShellState& s = shell();
  for (auto it = s.child_views.begin(); it != s.child_views.end();) {
    it = it->second.window_label == window_label ? s.child_views.erase(it) : std::next(it);
  }
}

}  // namespace

// When the loop runs but no monitor is found, the outputs are still written, as 0, 0 and 1.0,
// beside QUELT_SHELL_NONE. Without a loop they are left alone.
int primary_monitor(uint32_t* pixel_width, uint32_t* pixel_height, double* scale) {
  struct Found {
    int rc = QUELT_SHELL_NONE;
    uint32_t w = 0, h = 0;
    double scale = 1.0;
  };
  std::optional<Found> found = call_on_ui<Found>([] {
    Found out;
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return out;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    // Some display servers name no primary monitor; the first one stands in then.
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return out;
    GdkRectangle geometry{};
    gdk_monitor_get_geometry(monitor, &geometry);
    const int factor = gdk_monitor_get_scale_factor(monitor);
    out.rc = QUELT_SHELL_OK;
    // The geometry is in logical units: 1280 by 720 at factor 2 becomes 2560 by 1440, with a scale
    // of 2.
    out.w = static_cast<uint32_t>(geometry.width * factor);
    out.h = static_cast<uint32_t>(geometry.height * factor);
    out.scale = factor;
    return out;
  });
  if (!found) return QUELT_SHELL_NO_LOOP;
  *pixel_width = found->w;
  *pixel_height = found->h;
  *scale = found->scale;
  return found->rc;
}

int create_child_window(const char* label, const char* title, double width, double height, double min_width,
                        double min_height, char** error) {
  std::string wanted(label), caption(title);
  std::optional<int> rc = call_on_ui<int>([wanted, caption, width, height, min_width, min_height] {
    ShellState& s = shell();
    // Labels are shared between the main window and the child windows, so the main window's label
    // counts as taken too.
    if (s.child_windows.contains(wanted) || s.window_label == wanted) return static_cast<int>(QUELT_SHELL_FAILED);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // An attached window counts among those that keep the application running, until it is
    // destroyed.
    if (s.application != nullptr) gtk_window_set_application(GTK_WINDOW(window), s.application);
    gtk_window_set_title(GTK_WINDOW(window), caption.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(width), static_cast<int>(height));
    GdkGeometry geometry{};
    geometry.min_width = static_cast<int>(min_width);
    geometry.min_height = static_cast<int>(min_height);
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    g_object_set_data_full(G_OBJECT(window), kLabelKey, g_strdup(wanted.c_str()), g_free);
    // The views' own sizes must not hold the window at its size: a layout asks for none.
    GtkWidget* layout = gtk_layout_new(nullptr, nullptr);
    gtk_container_add(GTK_CONTAINER(window), layout);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_child_delete), nullptr);
    g_signal_connect(window, "size-allocate", G_CALLBACK(on_child_window_size), nullptr);
    gtk_widget_show_all(window);
    // Entered after the window is shown: a size-allocate that comes earlier finds no entry and is
    // ignored. The zero sizes make the first allocation after this one count as new.
    s.child_windows[wanted] = {window, layout, 0, 0};
    return static_cast<int>(QUELT_SHELL_OK);
  });
  if (!rc) return QUELT_SHELL_NO_LOOP;
  if (*rc != QUELT_SHELL_OK) *error = copy_text("窗口已存在: " + wanted);
  return *rc;
}

int destroy_window(const char* label) {
  std::string wanted(label);
  std::optional<int> rc = call_on_ui<int>([wanted] {
    ShellState& s = shell();
    auto it = s.child_windows.find(wanted);
    if (it == s.child_windows.end()) return static_cast<int>(QUELT_SHELL_NO_WINDOW);
    GtkWidget* window = it->second.window;
    // The entries go before the widget does, so a handler that runs during the destruction finds
    // no window under this label and leaves it alone. Destroying the window takes its layout and
    // views with it.
    s.child_windows.erase(it);
    forget_views_of(wanted);
    gtk_widget_destroy(window);
    return static_cast<int>(QUELT_SHELL_OK);
  });
  return rc.value_or(QUELT_SHELL_NO_LOOP);
}

// A page that is not empty selects an app page with the bridge, and the url is then unused; an
// empty one selects the outside page at url. The tests run before any widget is made, so a refused
// request leaves nothing to undo.
int add_child(const char* window_label, const char* child_label, const char* app_page, const char* url,
              double x, double y, double width, double height, char** error) {
  std::string window(window_label), child(child_label), page(app_page), address(url);
  struct Outcome {
    int rc = QUELT_SHELL_OK;
    std::string error;
  };
  std::optional<Outcome> done = call_on_ui<Outcome>([=] {
    ShellState& s = shell();
    auto it = s.child_windows.find(window);
    if (it == s.child_windows.end()) return Outcome{QUELT_SHELL_NO_WINDOW, "窗口不存在: " + window};
    if (s.child_views.contains(child)) return Outcome{QUELT_SHELL_FAILED, "网页视图已存在: " + child};
    // An address on the app origin has to come in as an app page, so that it gets the bridged view
    // and is marked as app_page.
    if (page.empty() && is_app_uri(address)) return Outcome{QUELT_SHELL_FAILED, "外部页面不能是应用页面"};
    WebKitWebView* view = nullptr;
    if (!page.empty()) {
      view = new_bridged_view(child);
    } else {
      // A context of its own: no quelt:// scheme, no bridge, no events.
      WebKitWebContext* context = webkit_web_context_new();
      WebKitUserContentManager* manager = forwarding_console(child);
      view = WEBKIT_WEB_VIEW(
          g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", manager, nullptr));
      // The view holds its own references by now; dropping these ties the manager and the context
      // to the view's life.
      g_object_unref(manager);
      g_object_unref(context);
      g_signal_connect(view, "notify::uri", G_CALLBACK(on_page_uri), nullptr);
    }
    // Set before the load starts, because on_page_uri reports nothing for a view without a label.
    g_object_set_data_full(G_OBJECT(view), kLabelKey, g_strdup(child.c_str()), g_free);
    gtk_widget_set_size_request(GTK_WIDGET(view), static_cast<int>(width), static_cast<int>(height));
    // The layout takes over the view's floating reference. Fractions are cut off, not rounded: an
    // x of 10.9 places the view at 10.
    gtk_layout_put(GTK_LAYOUT(it->second.layout), GTK_WIDGET(view), static_cast<int>(x), static_cast<int>(y));
    gtk_widget_show(GTK_WIDGET(view));
    s.child_views[child] = {view, window, !page.empty()};
    // The string from app_url is a temporary that lives to the end of this statement, long enough
    // for the call.
    webkit_web_view_load_uri(view, page.empty() ? address.c_str() : app_url(page).c_str());
    return Outcome{};
  });
  if (!done) return QUELT_SHELL_NO_LOOP;
  if (done->rc != QUELT_SHELL_OK) *error = copy_text(done->error);
  return done->rc;
}

// Does not wait, so QUELT_SHELL_OK means the move was queued; a label that is gone by the time it
// runs is passed over in silence. Queued moves run in the order they were posted, so the last one
// wins.
int place_child(const char* child_label, double x, double y, double width, double height) {
  std::string child(child_label);
  bool queued = post_ui([child, x, y, width, height] {
    ShellState& s = shell();
    auto it = s.child_views.find(child);
    if (it == s.child_views.end()) return;
    auto window = s.child_windows.find(it->second.window_label);
    if (window == s.child_windows.end()) return;
    GtkWidget* view = GTK_WIDGET(it->second.view);
    gtk_layout_move(GTK_LAYOUT(window->second.layout), view, static_cast<int>(x), static_cast<int>(y));
    gtk_widget_set_size_request(view, static_cast<int>(width), static_cast<int>(height));
  });
  return queued ? QUELT_SHELL_OK : QUELT_SHELL_NO_LOOP;
}

int evaluate(const char* child_label, const char* script, size_t script_len) {
  std::string child(child_label), source(script, script_len);
  bool queued = post_ui([child, source] {
    ShellState& s = shell();
    auto it = s.child_views.find(child);
    if (it == s.child_views.end()) return;
    // The length is passed along, so the script needs no terminator. With no callback given,
    // neither its result nor an exception it throws comes back.
    webkit_web_view_evaluate_javascript(it->second.view, source.data(), static_cast<gssize>(source.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  });
  return queued ? QUELT_SHELL_OK : QUELT_SHELL_NO_LOOP;
}

// With QUELT_SHELL_OK the outcome comes through done, later and on the UI thread, and ctx must
// stay valid until then. With QUELT_SHELL_NO_LOOP done is not called at all.
int snapshot_child(const char* child_label, double x, double y, double width, double height, double scale,
                   void (*done)(void* ctx, const unsigned char* png, size_t png_len, const char* error), void* ctx) {
  std::string child(child_label);
  // A raw pointer, because std::function takes copyable callables only and a unique_ptr capture
  // would not compile.
  auto* job = new SnapshotJob{x, y, width, height, scale, done, ctx};
  bool queued = post_ui([child, job] {
    ShellState& s = shell();
    auto it = s.child_views.find(child);
    // Pages of the front end are refused as if they did not exist; just outside pages can be
    // pictured this way.
    if (it == s.child_views.end() || it->second.app_page) {
      job->done(job->ctx, nullptr, 0, "网页视图不存在");
      delete job;
      return;
    }
    webkit_web_view_get_snapshot(it->second.view, WEBKIT_SNAPSHOT_REGION_FULL_DOCUMENT, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                 nullptr, on_snapshot, job);
  });
  // Once queued, the job belongs to the posted work, which may already have run and freed it.
  if (!queued) delete job;
  return queued ? QUELT_SHELL_OK : QUELT_SHELL_NO_LOOP;
}

// The counterpart of op_window_op that does not wait: a missing window or an unknown op goes
// unreported.
int post_window_op(const char* label, int op) {
  std::string wanted(label);
  bool queued = post_ui([wanted, op] {
    if (GtkWindow* window = find_window(wanted.c_str())) (void)window_request(window, op);
  });
  return queued ? QUELT_SHELL_OK : QUELT_SHELL_NO_LOOP;
}

// Works for whatever find_window knows. A window of 800 by 600 at factor 2 gives 1600, 1200 and
// 2.0; on failure the outputs keep their old values.
int inner_size(const char* window_label, uint32_t* pixel_width, uint32_t* pixel_height, double* scale) {
  std::string wanted(window_label);
  struct Size {
    int rc = QUELT_SHELL_NO_WINDOW;
    int w = 0, h = 0, scale = 1;
  };
  std::optional<Size> got = call_on_ui<Size>([wanted] {
    Size out;
    GtkWindow* window = find_window(wanted.c_str());
    if (window == nullptr) return out;
    gtk_window_get_size(window, &out.w, &out.h);
    out.scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
    out.rc = QUELT_SHELL_OK;
    return out;
  });
  if (!got) return QUELT_SHELL_NO_LOOP;
  if (got->rc != QUELT_SHELL_OK) return got->rc;
  *pixel_width = static_cast<uint32_t>(got->w * got->scale);
  *pixel_height = static_cast<uint32_t>(got->h * got->scale);
  *scale = got->scale;
  return QUELT_SHELL_OK;
}

int child_scale(const char* child_label, double* scale) {
  std::string child(child_label);
  std::optional<int> factor = call_on_ui<int>([child] {
    ShellState& s = shell();
    auto it = s.child_views.find(child);
    // GTK's scale factors start at 1, so 0 is free to mean that there is no such view.
    return it == s.child_views.end() ? 0 : gtk_widget_get_scale_factor(GTK_WIDGET(it->second.view));
  });
  if (!factor) return QUELT_SHELL_NO_LOOP;
  if (*factor <= 0) return QUELT_SHELL_NO_WINDOW;
  *scale = *factor;
  return QUELT_SHELL_OK;
}

// Runs on the UI thread after the loop has ended, so it works on the maps directly instead of
// posting. The map is cleared after the walk, since erasing inside it would invalidate the
// iteration.
void destroy_child_windows() {
  ShellState& s = shell();
  s.child_views.clear();
  for (auto& [label, window] : s.child_windows) gtk_widget_destroy(window.window);
  s.child_windows.clear();
}

}  // namespace quelt_lib::platform::gtk_shell
