#include "fsx/trash.hpp"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "core/fs.hpp"
#include "core/process.hpp"
#include "core/thread.hpp"
#include "fsx/paths.hpp"

namespace quelt_lib::fsx {

namespace fs = std::filesystem;

namespace {

// The session bus address without GIO's X11 auto-launch, which would start a bus of its own.
std::string session_bus_address() {
  const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (env != nullptr && *env != '\0') return env;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return "";
  std::string socket = std::string(runtime) + "/bus";
  struct stat st;
  if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return "";
  return "unix:path=" + socket;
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

core::Status open_folder(const std::string& folder) {
  std::optional<fs::path> program = core::find_in_path("xdg-open");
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

core::Status trash_path(const std::string& path) {
  if (root_guard_refuses(path)) return core::fail(kRootRefused);
  GFile* file = g_file_new_for_path(path.c_str());
  GError* error = nullptr;
  gboolean ok = g_file_trash(file, nullptr, &error);
  g_object_unref(file);
  if (!ok) {
    std::string message = "Error during a `trash` operation: ";
    message += error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return core::fail(message);
  }
  return {};
}

core::Status reveal_in_finder(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return core::fail("路径不存在: " + core::os_error_text(errno));
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  if (show_in_file_manager(absolute.lexically_normal().string())) return {};
  std::optional<std::string> parent = parent_of(absolute.native());
  std::string folder = parent && !parent->empty() ? *parent : absolute.string();
  return open_folder(folder);
}

}  // namespace quelt_lib::fsx
