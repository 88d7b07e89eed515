// Tray (ayatana-appindicator), native dialogs, notifications (libnotify), the clipboard and window
// snapshots. Everything touching GTK runs on the UI thread.
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/linux/gtk_shell.hpp"

namespace quelt_lib::platform::gtk_shell {

namespace {

constexpr const char* kIconName = "utilities-terminal";
constexpr const char* kTrayItemKey = "quelt-tray-item";
constexpr const char* kNoClipboard = "系统剪贴板不可用";

// A std::string cannot be built from a null pointer, so a text the C caller leaves out is read as
// empty.
std::string or_empty(const char* text) { return text == nullptr ? std::string() : text; }

// One handler serves all the items, since build_tray() stores each id on its own item. The id
// still belongs to the item when the host receives it.
void on_tray_item(GtkMenuItem* item, gpointer) {
  ShellState& s = shell();
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kTrayItemKey));
  if (id != nullptr && s.host->tray_menu) s.host->tray_menu(s.host->ctx, id);
}

// Carries a result from the UI thread to the calling thread by value, with its own copy of the
// text.
struct Outcome {
  int rc = QUELT_SHELL_OK;
  std::string error;
};

// Must run on the UI thread. `ids` and `texts` run in parallel, so `texts` needs at least as many
// entries as `ids`.
Outcome build_tray(const std::string& tooltip, const std::vector<std::string>& ids,
                      const std::vector<std::string>& texts) {
  ShellState& s = shell();
  // An indicator shows a menu only; it has no click on the icon, so the menu carries everything.
  AppIndicator* indicator = app_indicator_new(s.app_id.c_str(), kIconName,
                                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (indicator == nullptr) return {QUELT_SHELL_FAILED, "无法创建托盘图标"};
  app_indicator_set_title(indicator, tooltip.c_str());
  GtkWidget* menu = gtk_menu_new();
  for (size_t i = 0; i < ids.size(); ++i) {
    GtkWidget* item = gtk_menu_item_new_with_label(texts[i].c_str());
    // The item gets its own copy of the id, freed with g_free when the item goes, because the
    // strings in `ids` do not outlive the call.
    g_object_set_data_full(G_OBJECT(item), kTrayItemKey, g_strdup(ids[i].c_str()), g_free);
    g_signal_connect(item, "activate", G_CALLBACK(on_tray_item), nullptr);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    // Menu items start out hidden; without this the menu would open empty.
    gtk_widget_show(item);
  }
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  // A new indicator is passive, which keeps it out of sight. It is made active last, once its menu
  // is in place.
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  // Kept for the life of the process, like the menu it owns.
  return {};
}

// Starts as NONE, so a cancelled dialog comes back as no choice and not as a failure.
struct PickResult {
  int rc = QUELT_SHELL_NONE;
  std::string path;
};

// Shows one dialog and returns when it is closed. `patterns` runs in parallel with `names`; each
// entry lists bare extensions separated by semicolons.
PickResult run_picker(int kind, const std::string& title, const std::string& start_folder,
                      const std::string& suggested_name, const std::vector<std::string>& names,
                      const std::vector<std::string>& patterns) {
  ShellState& s = shell();
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* accept = "打开";
  if (kind == QUELT_PICK_FOLDER) {
    action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    accept = "选择";
  } else if (kind == QUELT_PICK_SAVE) {
    action = GTK_FILE_CHOOSER_ACTION_SAVE;
    accept = "保存";
  }
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.c_str(), s.main_window ? GTK_WINDOW(s.main_window) : nullptr, action, accept, "取消");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  if (!start_folder.empty()) gtk_file_chooser_set_current_folder(chooser, start_folder.c_str());
  if (kind == QUELT_PICK_SAVE) {
    // The dialog itself asks before an existing file is chosen, so a path that comes back for
    // saving has been confirmed there.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!suggested_name.empty()) gtk_file_chooser_set_current_name(chooser, suggested_name.c_str());
  }
  for (size_t i = 0; i < names.size(); ++i) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, names[i].c_str());
    size_t start = 0;
    // Splits at the semicolons. For "png;jpg" start goes 0, 4, 8 and the loop ends as 8 is past
    // the size of 7, having added *.png and *.jpg. An empty list makes one pass with an empty
    // piece, which is skipped, as is the gap in "png;;jpg".
    while (start <= patterns[i].size()) {
      size_t end = patterns[i].find(';', start);
      if (end == std::string::npos) end = patterns[i].size();
      std::string extension = patterns[i].substr(start, end - start);
      if (!extension.empty()) gtk_file_filter_add_pattern(filter, ("*." + extension).c_str());
      start = end + 1;
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  PickResult result;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    // Null when the choice has no local file name, which leaves the result at NONE. GTK allocates
    // the name, so it is copied and then freed.
    char* chosen = gtk_file_chooser_get_filename(chooser);
    if (chosen != nullptr) {
      result = {QUELT_SHELL_OK, chosen};
      g_free(chosen);
    }
  }
  // A native dialog is a plain object and not a widget, so it is released by dropping our
  // reference, not by gtk_widget_destroy.
  g_object_unref(dialog);
  return result;
}

// NONE means that the clipboard holds no text; `error` is filled only with FAILED.
struct TextRead {
  int rc = QUELT_SHELL_NONE;
  std::string text;
  std::string error;
};

// With OK, `rgba` holds width * height * 4 bytes, row after row without padding.
struct ImageRead {
  int rc = QUELT_SHELL_NONE;
  uint32_t width = 0, height = 0;
  std::string rgba;
  std::string error;
};

// Must run on the UI thread. The wait for the clipboard's owner runs the main loop, so other UI
// events can be handled before this returns. No picture, or one that does not end up as four
// channels of 8 bits, gives NONE.
ImageRead read_image_now() {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (clipboard == nullptr) return {QUELT_SHELL_FAILED, 0, 0, {}, kNoClipboard};
  GdkPixbuf* pixbuf = gtk_clipboard_wait_for_image(clipboard);
  if (pixbuf == nullptr) return {};
  // FALSE turns no colour transparent, so the three zeros have no effect. The result is a new
  // pixbuf even when the source already had alpha, so both must be released.
  GdkPixbuf* with_alpha = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  g_object_unref(pixbuf);
  if (with_alpha == nullptr || gdk_pixbuf_get_bits_per_sample(with_alpha) != 8 ||
      gdk_pixbuf_get_n_channels(with_alpha) != 4) {
    if (with_alpha != nullptr) g_object_unref(with_alpha);
    return {};
  }
  ImageRead out;
  out.rc = QUELT_SHELL_OK;
  out.width = static_cast<uint32_t>(gdk_pixbuf_get_width(with_alpha));
  out.height = static_cast<uint32_t>(gdk_pixbuf_get_height(with_alpha));
  int stride = gdk_pixbuf_get_rowstride(with_alpha);
  const guchar* pixels = gdk_pixbuf_read_pixels(with_alpha);
  // Rows in a pixbuf may be padded. A width of 3 needs 12 bytes; with a stride of 16 the other 4
  // are left out. Copying 12 bytes a row also stays within the last row, which may come without
  // its padding.
  size_t row = static_cast<size_t>(out.width) * 4;
  out.rgba.reserve(row * out.height);
  for (uint32_t y = 0; y < out.height; ++y) {
    out.rgba.append(reinterpret_cast<const char*>(pixels + static_cast<size_t>(y) * stride), row);
  }
  g_object_unref(with_alpha);
  return out;
}

std::mutex g_notify_mu;

}  // namespace

// The caller's arrays are copied into strings first, so the work on the UI thread uses none of the
// caller's pointers. *error is written only when building the tray fails, not for NO_LOOP.
int create_tray(const char* tooltip, const char* const* ids, const char* const* texts,
                size_t count, char** error) {
  std::string tip = or_empty(tooltip);
  std::vector<std::string> id_list, text_list;
  for (size_t i = 0; i < count; ++i) {
    id_list.push_back(or_empty(ids[i]));
    text_list.push_back(or_empty(texts[i]));
  }
  std::optional<Outcome> result = call_on_ui<Outcome>(
      [tip, id_list, text_list] { return build_tray(tip, id_list, text_list); });
  if (!result) return QUELT_SHELL_NO_LOOP;
  if (result->rc != QUELT_SHELL_OK) *error = copy_text(result->error);
  return result->rc;
}

int notify(const char* title, const char* body, char** error) {
  // libnotify keeps one lazily made D-Bus proxy without a lock of its own. Its calls are plain
  // D-Bus round trips, so they run on the caller's thread and never hold up the UI.
  std::lock_guard lock(g_notify_mu);
  // libnotify is set up by the first notification, not at start. The test and the setup are both
  // under the lock, so two threads cannot do it at once.
  if (!notify_is_initted() && !notify_init(shell().app_id.c_str())) {
    *error = copy_text("无法连接通知服务");
    return QUELT_SHELL_FAILED;
  }
  NotifyNotification* notification = notify_notification_new(title, body, nullptr);
  GError* failure = nullptr;
  gboolean shown = notify_notification_show(notification, &failure);
  // Drops only our handle; a notification that was sent stays with the notification server.
  g_object_unref(notification);
  if (shown) return QUELT_SHELL_OK;
  *error = copy_text(failure != nullptr ? failure->message : "通知发送失败");
  if (failure != nullptr) g_error_free(failure);
  return QUELT_SHELL_FAILED;
}

// The caller's thread waits until the dialog is closed. *path is written only with OK; after NONE
// or NO_LOOP it is left as it was.
int pick(int kind, const char* title, const char* start_folder, const char* suggested_name,
         const char* const* filter_names, const char* const* filter_patterns, size_t filter_count,
         char** path) {
  std::string t = or_empty(title), folder = or_empty(start_folder), name = or_empty(suggested_name);
  std::vector<std::string> names, patterns;
  for (size_t i = 0; i < filter_count; ++i) {
    names.push_back(or_empty(filter_names[i]));
    patterns.push_back(or_empty(filter_patterns[i]));
  }
  std::optional<PickResult> result = call_on_ui<PickResult>(
      [kind, t, folder, name, names, patterns] {
        return run_picker(kind, t, folder, name, names, patterns);
      });
  if (!result) return QUELT_SHELL_NO_LOOP;
  if (result->rc == QUELT_SHELL_OK) *path = copy_text(result->path);
  return result->rc;
}

// Gives 1 only for the confirm button. Cancel, closing the dialog and a missing UI loop all give
// 0, so a question that could not be shown counts as refused.
int confirm(const char* title, const char* text, const char* confirm_label,
            const char* cancel_label) {
  std::string t = or_empty(title), body = or_empty(text), yes = or_empty(confirm_label),
              no = or_empty(cancel_label);
  std::optional<bool> confirmed = call_on_ui<bool>([t, body, yes, no] {
    ShellState& s = shell();
    // The text goes in as an argument of "%s", because this parameter is a printf format: a "100%"
    // in the text itself would be misread.
    GtkWidget* dialog = gtk_message_dialog_new(
        s.main_window ? GTK_WINDOW(s.main_window) : nullptr, GTK_DIALOG_MODAL,
        GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", body.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), t.c_str());
    gtk_dialog_add_button(GTK_DIALOG(dialog), no.c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), yes.c_str(), GTK_RESPONSE_ACCEPT);
    bool accepted = gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT;
    gtk_widget_destroy(dialog);
    return accepted;
  });
  return confirmed.value_or(false) ? 1 : 0;
}

int clipboard_write_text(const char* text, size_t len, char** error) {
  // Takes exactly `len` bytes, so the text needs no closing NUL. The copy is what the UI thread
  // works on.
  std::string value(text, len);
  std::optional<int> rc = call_on_ui<int>([value] {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (clipboard == nullptr) return static_cast<int>(QUELT_SHELL_FAILED);
    gtk_clipboard_set_text(clipboard, value.data(), static_cast<gint>(value.size()));
    // Leaves the text with a clipboard manager, when there is one, after we quit.
    gtk_clipboard_set_can_store(clipboard, nullptr, 0);
    return static_cast<int>(QUELT_SHELL_OK);
  });
  if (!rc) return QUELT_SHELL_NO_LOOP;
  if (*rc == QUELT_SHELL_FAILED) *error = copy_text(kNoClipboard);
  return *rc;
}

// The three outcomes stay apart: OK fills *text and *len, NONE writes nothing, and FAILED writes
// only *error. The text is allocated with malloc, so it must be released with free().
int clipboard_read_text(char** text, size_t* len, char** error) {
  std::optional<TextRead> read = call_on_ui<TextRead>([] {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (clipboard == nullptr) return TextRead{QUELT_SHELL_FAILED, {}, kNoClipboard};
    gchar* value = gtk_clipboard_wait_for_text(clipboard);
    if (value == nullptr) return TextRead{};
    TextRead out{QUELT_SHELL_OK, value, {}};
    g_free(value);
    return out;
  });
  if (!read) return QUELT_SHELL_NO_LOOP;
  if (read->rc == QUELT_SHELL_OK) {
    *text = static_cast<char*>(std::malloc(read->text.size() + 1));
    // The extra byte is the closing NUL, which *len does not count: "abc" copies 4 bytes and
    // reports 3.
    std::memcpy(*text, read->text.c_str(), read->text.size() + 1);
    *len = read->text.size();
  } else if (read->rc == QUELT_SHELL_FAILED) {
    *error = copy_text(read->error);
  }
  return read->rc;
}

int clipboard_read_image(unsigned char** rgba, uint32_t* width, uint32_t* height, char** error) {
  std::optional<ImageRead> read = call_on_ui<ImageRead>(read_image_now);
  if (!read) return QUELT_SHELL_NO_LOOP;
  if (read->rc == QUELT_SHELL_OK) {
    *rgba = static_cast<unsigned char*>(std::malloc(read->rgba.size() ? read->rgba.size() : 1));
    // The byte count is not returned, as it follows from the size: a picture of 2 by 3 pixels has
    // 2 * 3 * 4 = 24 bytes.
    std::memcpy(*rgba, read->rgba.data(), read->rgba.size());
    *width = read->width;
    *height = read->height;
  } else if (read->rc == QUELT_SHELL_FAILED) {
    *error = copy_text(read->error);
  }
  return read->rc;
}

int snapshot(const char* label, const char* png_path, char** error) {
  std::string wanted = or_empty(label), target = or_empty(png_path);
  std::optional<Outcome> result = call_on_ui<Outcome>([wanted, target] {
    ShellState& s = shell();
    if (find_window(wanted.c_str()) == nullptr || s.main_view == nullptr) {
      return Outcome{QUELT_SHELL_NO_WINDOW, {}};
    }
    // WebKit's own snapshot: with accelerated compositing the X window holds no page pixels.
    struct Shot {
      // Lives in this function's frame and is written by the callback through a pointer, so the
      // function must not go on before the callback is done; the loop below sees to that.
      GMainLoop* loop;
      cairo_surface_t* surface = nullptr;
      std::string error;
    } shot{g_main_loop_new(nullptr, FALSE), nullptr, {}};
    webkit_web_view_get_snapshot(
        s.main_view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* view, GAsyncResult* res, gpointer data) {
          auto* shot = static_cast<Shot*>(data);
          GError* failure = nullptr;
          // The finish call hands over a surface that we own, or null with `failure` set. The
          // message is copied because the GError is freed here.
          shot->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), res, &failure);
          if (failure != nullptr) {
            shot->error = failure->message;
            g_error_free(failure);
          }
          g_main_loop_quit(shot->loop);
        },
        &shot);
    // The snapshot arrives asynchronously on this same thread, so a nested loop keeps events going
    // while we wait. The callback quits it on success and on failure alike; without that this
    // would never return.
    g_main_loop_run(shot.loop);
    g_main_loop_unref(shot.loop);
    if (shot.surface == nullptr) {
      return Outcome{QUELT_SHELL_FAILED, shot.error.empty() ? "无法读取窗口内容" : shot.error};
    }
    // The status is kept so that the surface can be destroyed before the result is checked, on
    // both paths.
    cairo_status_t written = cairo_surface_write_to_png(shot.surface, target.c_str());
    cairo_surface_destroy(shot.surface);
    if (written != CAIRO_STATUS_SUCCESS) {
      return Outcome{QUELT_SHELL_FAILED, cairo_status_to_string(written)};
    }
    return Outcome{};
  });
  if (!result) return QUELT_SHELL_NO_LOOP;
  // NO_WINDOW carries no text, so *error is left alone for it.
  if (result->rc == QUELT_SHELL_FAILED) *error = copy_text(result->error);
  return result->rc;
}

}  // namespace quelt_lib::platform::gtk_shell
