/*
 * Hands out the set of services held in one atomic pointer, or the system's own while that pointer
 * is null.
 */
#include "platform/services.hpp"

#include <atomic>

#include "platform/os/os_services.hpp"

namespace quelt_lib::platform {

namespace {

std::atomic<Services*> g_installed{nullptr};

}  // namespace

Services& services() {
  Services* installed = g_installed.load();
  return installed != nullptr ? *installed : os::os_services();
}

void install_services(Services* installed) { g_installed.store(installed); }

}  // namespace quelt_lib::platform
