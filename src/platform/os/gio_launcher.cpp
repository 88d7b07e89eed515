#include <gio/gio.h>

#include <cerrno>
#include <filesystem>

#include "core/fs.hpp"
#include "core/thread.hpp"
#include "platform/os/os_services.hpp"

namespace quelt_lib::platform::os {

namespace {

std::string gio_error_text(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

bool show_in_file_manager(const std::string& absolute) {
  std::string address = session_bus_address();
  if (address.empty()) return false;
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  bool shown = false;
  gchar* uri = g_filename_to_uri(absolute.c_str(), nullptr, nullptr);
  if (uri != nullptr) {
    const gchar* uris[] = {uri, nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply != nullptr) {
      shown = true;
      g_variant_unref(reply);
    }
    g_clear_error(&error);
    g_free(uri);
  }
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return shown;
}

core::Status open_folder_with_xdg_open(const std::string& folder) {
  std::optional<std::filesystem::path> program = core::find_in_path("xdg-open");
  if (!program) return core::fail("打开所在目录失败: " + core::os_error_text(ENOENT));
  core::ProcessSpec spec;
  spec.argv = {program->string(), folder};
  spec.stdout_limit = 64 << 10;
  spec.stderr_limit = 64 << 10;
  // xdg-open may stay with the file manager it starts; nobody waits for it.
  core::Status started = core::spawn_named_detached("quelt-open-folder", [spec] {
    (void)core::run_process(spec);
  });
  if (!started) return core::fail("打开所在目录失败: " + started.error());
  return {};
}

}  // namespace

core::Status GioLauncher::open_uri(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return core::fail(gio_error_text(error));
  return {};
}

core::Status GioLauncher::open_path(const std::string& path) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (uri == nullptr) return core::fail(gio_error_text(error));
  core::Status launched = open_uri(uri);
  g_free(uri);
  return launched;
}

bool GioLauncher::handles_scheme(std::string_view scheme) {
  GAppInfo* app = g_app_info_get_default_for_uri_scheme(std::string(scheme).c_str());
  if (app == nullptr) return false;
  g_object_unref(app);
  return true;
}

core::Status GioLauncher::reveal(const std::string& item, const std::string& folder) {
  if (show_in_file_manager(item)) return {};
  return open_folder_with_xdg_open(folder);
}

}  // namespace quelt_lib::platform::os
