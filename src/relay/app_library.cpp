/*
 * Finds the application library, loads it and passes control to its entry point; a failure at
 * either step is logged and becomes exit status 1.
 */
#include "relay/app_library.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "core/log.hpp"

namespace quelt_lib::relay {

namespace {

constexpr const char* kEntrySymbol = "quelt_app_main";

}  // namespace

std::filesystem::path library_path(const char* variable, const char* file_name) {
  const char* override_path = std::getenv(variable);
  if (override_path != nullptr && *override_path != '\0') return override_path;
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Without a directory, dlopen looks the bare name up on the system's library search path.
  if (ec) return file_name;
  return exe.parent_path() / file_name;
}

int run_app_library(int argc, char** argv) {
  const std::filesystem::path path = library_path(kAppPathVariable, kAppLibraryName);
  // Never closed: the desktop mode ends the process from inside it.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    // dlerror clears its message when read, so it is called once and kept.
    const char* why = dlerror();
    core::log_line("无法加载应用组件 %s: %s", path.c_str(), why ? why : "");
    return 1;
  }
  // decltype only borrows the declared signature, so the executable needs no link-time reference
  // to the symbol.
  auto entry = reinterpret_cast<decltype(&quelt_app_main)>(dlsym(library, kEntrySymbol));
  if (entry == nullptr) {
    core::log_line("应用组件无入口: %s", path.c_str());
    return 1;
  }
  return entry(argc, argv);
}

}  // namespace quelt_lib::relay
