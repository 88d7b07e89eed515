// Windows holding child web views, for the page preview: a GtkLayout with the views at places the
// application chooses, the app page with the bridge and an outside page with neither bridge nor
// events, main-frame navigations reported, resizes reported in pixels, closes left to the host.
#include <cstring>
#include <string>

#include "platform/linux/gtk_shell.hpp"
#include "platform/web_origin.hpp"

namespace quelt_lib::platform::gtk_shell {

namespace {

constexpr const char* kLabelKey = "quelt-child-label";

const char* child_label_of(gpointer object) {
  return static_cast<const char*>(g_object_get_data(G_OBJECT(object), kLabelKey));
}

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
  if (width == it->second.last_width && height == it->second.last_height) return;
  it->second.last_width = width;
  it->second.last_height = height;
  const int scale = gtk_widget_get_scale_factor(window);
  if (s.host->resized) {
    s.host->resized(s.host->ctx, label, static_cast<uint32_t>(width * scale), static_cast<uint32_t>(height * scale));
  }
}

gboolean on_page_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  // A load aimed at a named frame is not the page's own navigation.
  if (webkit_navigation_action_get_frame_name(action) != nullptr) return FALSE;
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  ShellState& s = shell();
  const char* label = child_label_of(view);
  if (uri != nullptr && label != nullptr && s.host->navigation) s.host->navigation(s.host->ctx, label, uri);
  return FALSE;  // never held up
}

void forget_views_of(const std::string& window_label) {
  ShellState& s = shell();
  for (auto it = s.child_views.begin(); it != s.child_views.end();) {
    it = it->second.window_label == window_label ? s.child_views.erase(it) : std::next(it);
  }
}

}  // namespace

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
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return out;
    GdkRectangle geometry{};
    gdk_monitor_get_geometry(monitor, &geometry);
    const int factor = gdk_monitor_get_scale_factor(monitor);
    out.rc = QUELT_SHELL_OK;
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
    if (s.child_windows.contains(wanted) || s.window_label == wanted) return static_cast<int>(QUELT_SHELL_FAILED);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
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
    s.child_windows.erase(it);
    forget_views_of(wanted);
    gtk_widget_destroy(window);
    return static_cast<int>(QUELT_SHELL_OK);
  });
  return rc.value_or(QUELT_SHELL_NO_LOOP);
}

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
    if (page.empty() && is_app_uri(address)) return Outcome{QUELT_SHELL_FAILED, "外部页面不能是应用页面"};
    WebKitWebView* view = nullptr;
    if (!page.empty()) {
      view = new_bridged_view(child);
    } else {
      // A context of its own: no quelt:// scheme, no bridge, no events.
      WebKitWebContext* context = webkit_web_context_new();
      view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
      g_object_unref(context);
      g_signal_connect(view, "decide-policy", G_CALLBACK(on_page_policy), nullptr);
    }
    g_object_set_data_full(G_OBJECT(view), kLabelKey, g_strdup(child.c_str()), g_free);
    gtk_widget_set_size_request(GTK_WIDGET(view), static_cast<int>(width), static_cast<int>(height));
    gtk_layout_put(GTK_LAYOUT(it->second.layout), GTK_WIDGET(view), static_cast<int>(x), static_cast<int>(y));
    gtk_widget_show(GTK_WIDGET(view));
    s.child_views[child] = {view, window, !page.empty()};
    webkit_web_view_load_uri(view, page.empty() ? address.c_str() : app_url(page).c_str());
    return Outcome{};
  });
  if (!done) return QUELT_SHELL_NO_LOOP;
  if (done->rc != QUELT_SHELL_OK) *error = copy_text(done->error);
  return done->rc;
}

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
    webkit_web_view_evaluate_javascript(it->second.view, source.data(), static_cast<gssize>(source.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  });
  return queued ? QUELT_SHELL_OK : QUELT_SHELL_NO_LOOP;
}

int post_window_op(const char* label, int op) {
  std::string wanted(label);
  bool queued = post_ui([wanted, op] {
    if (GtkWindow* window = find_window(wanted.c_str())) (void)window_request(window, op);
  });
  return queued ? QUELT_SHELL_OK : QUELT_SHELL_NO_LOOP;
}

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
    return it == s.child_views.end() ? 0 : gtk_widget_get_scale_factor(GTK_WIDGET(it->second.view));
  });
  if (!factor) return QUELT_SHELL_NO_LOOP;
  if (*factor <= 0) return QUELT_SHELL_NO_WINDOW;
  *scale = *factor;
  return QUELT_SHELL_OK;
}

void destroy_child_windows() {
  ShellState& s = shell();
  s.child_views.clear();
  for (auto& [label, window] : s.child_windows) gtk_widget_destroy(window.window);
  s.child_windows.clear();
}

}  // namespace quelt_lib::platform::gtk_shell
