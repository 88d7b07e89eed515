#include <gio/gio.h>

#include "platform/os/os_services.hpp"

namespace quelt_lib::platform::os {

core::Status GioTrash::trash(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GError* error = nullptr;
  gboolean ok = g_file_trash(file, nullptr, &error);
  g_object_unref(file);
  if (!ok) {
    std::string message = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return core::fail(message);
  }
  return {};
}

}  // namespace quelt_lib::platform::os
