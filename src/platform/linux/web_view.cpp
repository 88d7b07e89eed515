// The main window: its web view on the app origin, the quelt:// scheme that serves the embedded
// front end, and the IPC bridge that only app-origin pages can use.
#include <cstring>

#include "core/ids.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/web_origin.hpp"

struct QueltShellCall {
  WebKitScriptMessageReply* reply;
};

namespace quelt_lib::platform::gtk_shell {

namespace {

constexpr const char* kRefused = "bridge unavailable";
constexpr const char* kPreviewRefreshEvent = "preview-ui-refresh";
constexpr const char* kNotFoundBody = "Not found";
// Runs in the page's main world, where bridge.js put its object.
constexpr const char* kDeliverBody =
    "if (window.__QUELT_IPC__) window.__QUELT_IPC__.deliver(name, payload);";

std::string string_property(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::string out;
  if (value != nullptr && jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    out = text;
    g_free(text);
  }
  if (value != nullptr) g_object_unref(value);
  return out;
}

bool has_string_property(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  bool is_string = value != nullptr && jsc_value_is_string(value);
  if (value != nullptr) g_object_unref(value);
  return is_string;
}

void refuse(WebKitScriptMessageReply* reply) {
  webkit_script_message_reply_return_error_message(reply, kRefused);
}

// One view per window, so the manager names the view that sent the message. The page's URI is
// looked at now, at message time: a page that navigated elsewhere has lost the bridge.
constexpr const char* kLabelKey = "quelt-window-label";

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer view_pointer) {
  ShellState& s = shell();
  auto* view = static_cast<WebKitWebView*>(view_pointer);
  const auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), kLabelKey));
  const char* uri = webkit_web_view_get_uri(view);
  if (uri == nullptr || !is_app_uri(uri) || !jsc_value_is_object(message) ||
      !core::tokens_equal(s.bridge_token, string_property(message, "token")) ||
      !has_string_property(message, "cmd")) {
    refuse(reply);
    return TRUE;
  }
  std::string name = string_property(message, "cmd");
  bool bytes = has_string_property(message, "bytes");
  std::string args = string_property(message, bytes ? "bytes" : "args");
  if (!bytes && !has_string_property(message, "args")) args = "{}";
  auto* call = new QueltShellCall{webkit_script_message_reply_ref(reply)};
  auto submit = [call, name = std::move(name), args = std::move(args), bytes,
                 window_label = std::string(label != nullptr ? label : "")] {
    ShellState& shell_state = shell();
    shell_state.host->invoke(shell_state.host->ctx, call, window_label.c_str(), name.c_str(),
                             args.data(), args.size(), bytes ? 1 : 0);
  };
  // The page loads while the application registers: no call goes in before the setup hook ran.
  if (s.setup_done) {
    submit();
  } else {
    s.held_calls.push_back(std::move(submit));
  }
  return TRUE;
}

void finish_with(WebKitURISchemeRequest* request, const unsigned char* data, size_t size,
                 const char* mime, int status, const char* reason) {
  GInputStream* stream = g_memory_input_stream_new_from_data(data, static_cast<gssize>(size),
                                                             nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
  webkit_uri_scheme_response_set_content_type(response, mime);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  ShellState& s = shell();
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const unsigned char* data = nullptr;
  size_t size = 0;
  const char* mime = nullptr;
  if (uri != nullptr && is_app_uri(uri) && path != nullptr &&
      s.host->asset(s.host->ctx, path, &data, &size, &mime) == 1) {
    finish_with(request, data, size, mime, 200, "OK");
    return;
  }
  finish_with(request, reinterpret_cast<const unsigned char*>(kNotFoundBody),
              std::strlen(kNotFoundBody), "text/plain; charset=utf-8", 404, "Not Found");
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer) {
  ShellState& s = shell();
  if (s.host->window_event) {
    s.host->window_event(s.host->ctx, s.window_label.c_str(), QUELT_WINDOW_EVENT_CLOSE_REQUESTED,
                         0);
  }
  return TRUE;  // the host decides: hide, or start a quit
}

void on_active_changed(GObject* window, GParamSpec*, gpointer) {
  ShellState& s = shell();
  if (s.host->window_event) {
    s.host->window_event(s.host->ctx, s.window_label.c_str(), QUELT_WINDOW_EVENT_FOCUS,
                         gtk_window_is_active(GTK_WINDOW(window)) ? 1 : 0);
  }
}

std::string bridge_source() {
  std::string source(kBridgeScript);
  size_t at = source.find(kBridgeTokenPlaceholder);
  if (at != std::string::npos) {
    source.replace(at, std::strlen(kBridgeTokenPlaceholder), shell().bridge_token);
  }
  return source;
}

void answered(GObject*, GAsyncResult*, gpointer) {}

// The page keeps its tabs, drafts and forms across a reload and reattaches to the running
// terminals, but a reload still drops the output the page had shown beyond the kept tail: no
// reload of the main page goes through, whatever asks for it (a key binding, the context menu,
// script).
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  if (webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_RELOAD) {
    return FALSE;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The same for the navigation items of the context menu, which would otherwise do nothing or
// leave the page.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, WebKitHitTestResult*, gpointer) {
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* at = items; at != nullptr; at = at->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(at->data);
    switch (webkit_context_menu_item_get_stock_action(item)) {
      case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
      case WEBKIT_CONTEXT_MENU_ACTION_STOP:
      case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
      case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
        webkit_context_menu_remove(menu, item);
        break;
      default:
        break;
    }
  }
  g_list_free(items);
  return FALSE;
}

}  // namespace

WebKitWebView* new_bridged_view(const std::string& label) {
  ShellState& s = shell();
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content, kBridgeHandlerName, nullptr);
  std::string allowed_pattern = std::string(kAppScheme) + "://" + kAppHost + "/*";
  const char* allow_list[] = {allowed_pattern.c_str(), nullptr};
  std::string source = bridge_source();
  WebKitUserScript* script = webkit_user_script_new(
      source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", s.app_context,
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_set_data_full(G_OBJECT(view), kLabelKey, g_strdup(label.c_str()), g_free);
  std::string signal = std::string("script-message-with-reply-received::") + kBridgeHandlerName;
  g_signal_connect(content, signal.c_str(), G_CALLBACK(on_script_message), view);
  return WEBKIT_WEB_VIEW(view);
}

void create_main_view() {
  ShellState& s = shell();

  if (s.app_context == nullptr) {
    s.app_context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(s.app_context, kAppScheme, on_scheme_request, nullptr,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(s.app_context);
    // Secure and CORS-enabled: module scripts, fetch and secure-context APIs work on the app origin.
    webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
  }

  GtkWidget* view = GTK_WIDGET(new_bridged_view(s.window_label));
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);

  // Ours until a window holds it.
  g_object_ref_sink(view);
  s.main_view = WEBKIT_WEB_VIEW(view);
  webkit_web_view_load_uri(s.main_view, app_url(s.start_path).c_str());
}

void drop_main_view() {
  ShellState& s = shell();
  if (s.main_view == nullptr || s.main_window != nullptr) return;
  gtk_widget_destroy(GTK_WIDGET(s.main_view));
  g_object_unref(s.main_view);
  s.main_view = nullptr;
}

void create_main_window() {
  ShellState& s = shell();
  if (s.main_view == nullptr) create_main_view();
  GtkWidget* view = GTK_WIDGET(s.main_view);

  GtkWidget* window = gtk_application_window_new(s.application);
  gtk_window_set_title(GTK_WINDOW(window), s.window_title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), s.width, s.height);
  GdkGeometry geometry{};
  geometry.min_width = s.min_width;
  geometry.min_height = s.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_icon_name(GTK_WINDOW(window), "utilities-terminal");
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), nullptr);
  g_signal_connect(window, "notify::is-active", G_CALLBACK(on_active_changed), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_object_unref(view);  // the window holds it now
  gtk_widget_show_all(window);
  s.main_window = window;
}

GtkWindow* find_window(const char* label) {
  ShellState& s = shell();
  if (s.main_window != nullptr && s.window_label == label) return GTK_WINDOW(s.main_window);
  auto it = s.child_windows.find(label);
  return it == s.child_windows.end() ? nullptr : GTK_WINDOW(it->second.window);
}

namespace {

void deliver_to(WebKitWebView* view, const std::string& name, const std::string& payload) {
  const char* uri = webkit_web_view_get_uri(view);
  // Events carry the user's data: only the app's own pages hear them.
  if (uri == nullptr || !is_app_uri(uri)) return;
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  // GVariant strings must be UTF-8; the page parses the payload, so a repaired text is enough.
  gchar* valid_name = g_utf8_make_valid(name.data(), static_cast<gssize>(name.size()));
  gchar* valid_payload = g_utf8_make_valid(payload.data(), static_cast<gssize>(payload.size()));
  g_variant_dict_insert(&args, "name", "s", valid_name);
  g_variant_dict_insert(&args, "payload", "s", valid_payload);
  g_free(valid_name);
  g_free(valid_payload);
  webkit_web_view_call_async_javascript_function(view, kDeliverBody, -1,
                                                 g_variant_dict_end(&args), nullptr, nullptr,
                                                 nullptr, answered, nullptr);
}

}  // namespace

void deliver_event(const std::string& name, const std::string& payload) {
  ShellState& s = shell();
  if (s.main_view != nullptr) deliver_to(s.main_view, name, payload);
  // The preview's toolbar hears its refresh alone; the previewed site hears nothing.
  if (name != kPreviewRefreshEvent) return;
  for (auto& [label, child] : s.child_views) {
    if (child.app_page) deliver_to(child.view, name, payload);
  }
}

void settle_call(QueltShellCall* call, GBytes* text) {
  // Any context will do for a string value; WebKit serialises it into the page's world.
  static JSCContext* context = jsc_context_new();
  JSCValue* value = jsc_value_new_string_from_bytes(context, text);
  webkit_script_message_reply_return_value(call->reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(call->reply);
  delete call;
}

}  // namespace quelt_lib::platform::gtk_shell
