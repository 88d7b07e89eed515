// The system's own services: libsecret, systemd-inhibit, GIO and inotify, none of them a window
// toolkit, so they live in the application library itself.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/process.hpp"
#include "platform/services.hpp"

namespace quelt_lib::platform::os {

inline constexpr const char* kAwakeStartFailed = "无法启动系统防休眠服务：";

// Items of the default collection with the string attributes `service` and `account`. The calls
// run on one worker thread ("quelt-keychain") with its own main context, so a store that never
// answers holds up nobody: at the deadline the call is cancelled and the caller has its Timeout.
class SecretKeychain : public Keychain {
 public:
  SecretKeychain();
  ~SecretKeychain() override;

  KeychainResult read(std::string_view service, std::string_view account, Deadline deadline,
                      KeychainLayout layout = KeychainLayout::Own) override;
  KeychainResult write(std::string_view service, std::string_view account, std::string_view secret,
                       Deadline deadline, KeychainLayout layout = KeychainLayout::Own) override;
  KeychainResult remove(std::string_view service, std::string_view account, Deadline deadline,
                        KeychainLayout layout = KeychainLayout::Own) override;

  struct Worker;

 private:
  // The worker starts with the first call.
  std::optional<KeychainResult> start();
  std::mutex start_mu_;
  std::optional<KeychainResult> start_error_;
  std::unique_ptr<Worker> worker_;
};

// While held, a `systemd-inhibit --what=idle` child holds off idle sleep. Its command waits on our
// pid, so it ends with us however we end. No systemd-inhibit on PATH: no keep-awake.
class InhibitKeepAwake : public KeepAwake {
 public:
  // Wanted and not shut down: keeps one child (an existing one is left alone, running or not).
  // Otherwise the child, if any, is killed and reaped.
  core::Status hold(bool wanted) override;
  void shut_down() override;
  std::optional<pid_t> child_pid();

 private:
  void stop_child();  // with mu_ held
  std::mutex mu_;
  std::optional<core::Child> child_;
  bool shutdown_ = false;
};

// g_file_trash.
class GioTrash : public Trash {
 public:
  core::Status trash(const std::string& path) override;
};

// GIO's launchers; reveal asks org.freedesktop.FileManager1 over the session bus, else opens the
// folder with xdg-open.
class GioLauncher : public Launcher {
 public:
  core::Status open_uri(const std::string& uri) override;
  core::Status open_path(const std::string& path) override;
  bool handles_scheme(std::string_view scheme) override;
  core::Status reveal(const std::string& item, const std::string& folder) override;
};

// Recursive inotify: every folder below the root is watched, folders that appear later are added
// as they appear (what they already hold is reported with them), and each read of the kernel's
// queue becomes one event. The thread of each watch is "quelt-fs-watch".
class InotifyWatcher : public FileWatcher {
 public:
  core::Result<std::unique_ptr<FileWatch>> watch(std::string root, SkipFolder skip, Handler handler) override;
};

// GNOME's proxy settings (org.gnome.system.proxy) through GSettings; nothing when the schema is not
// installed or the mode is not "manual".
class GioSystemProxy : public SystemProxy {
 public:
  std::string settings_text() override;
};

using OsServices = ServiceSet<SecretKeychain, InhibitKeepAwake, GioTrash, GioLauncher, InotifyWatcher, GioSystemProxy>;

// The process's one set, never destroyed (quit threads use it late).
OsServices& os_services();

// The session bus address without GIO's X11 auto-launch, which would start a bus of its own; ""
// when there is none.
std::string session_bus_address();

}  // namespace quelt_lib::platform::os
