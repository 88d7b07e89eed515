/*
 * Finds the session bus address in the environment or at the runtime folder's socket, and keeps
 * the process-wide set of system services.
 */
#include <sys/stat.h>

#include <cstdlib>

#include "platform/os/os_services.hpp"

namespace quelt_lib::platform::os {

std::string session_bus_address() {
  const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (env != nullptr && *env != '\0') return env;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return "";
  std::string socket = std::string(runtime) + "/bus";
  struct stat st;
  // XDG_RUNTIME_DIR=/run/user/7 with a socket at bus gives unix:path=/run/user/7/bus.
  if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return "";
  return "unix:path=" + socket;
}

OsServices& os_services() {
  static OsServices* services = new OsServices();
  return *services;
}

}  // namespace quelt_lib::platform::os
