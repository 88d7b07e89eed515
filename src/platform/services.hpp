// What the application needs of the operating system beside the window: the keychain, keeping the
// machine awake, the Trash, handing URIs and folders to the desktop, watching folders, and the
// desktop's proxy settings. os/
// implements these over GIO, libsecret and inotify; headless/ has in-memory stand-ins. Modules
// call these and never the system libraries themselves.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace quelt_lib::platform {

// ---- Keychain ---------------------------------------------------------------------------------

enum class KeychainStatus {
  Ok,         // read: found, `value` holds it; write, remove: done
  Absent,     // read, remove: no item for that service and account
  Error,      // `message` says why; it never holds the secret
  NoService,  // no secret store answers on this session
  Timeout,    // the deadline came first; the call was given up
};

// How an item is stored and found. Own: the attributes "service" and "account" in the default
// collection. ServiceUser: as agy's keyring library keeps it, which is where agy
// looks: the attributes "service" and "username" in the login collection, labelled
// "Password for '<user>' on '<service>'".
enum class KeychainLayout { Own, ServiceUser };

struct KeychainResult {
  KeychainStatus status = KeychainStatus::Error;
  std::string value;
  std::string message;
};

using Deadline = std::chrono::steady_clock::time_point;

inline constexpr const char* kKeychainTextHoldsNul = "钥匙串的服务名、账户名和内容不能含 NUL 字符";
inline constexpr const char* kKeychainNoService = "没有可用的钥匙串服务 (Secret Service)";
inline constexpr const char* kKeychainTimedOut = "钥匙串操作超时";

// A text stored by service and account. Every call returns by `deadline`, whatever the store
// does. Texts holding NUL are refused (Error).
class Keychain {
 public:
  virtual ~Keychain() = default;
  virtual KeychainResult read(std::string_view service, std::string_view account, Deadline deadline,
                              KeychainLayout layout = KeychainLayout::Own) = 0;
  // Replaces the item's text, or creates the item.
  virtual KeychainResult write(std::string_view service, std::string_view account, std::string_view secret,
                               Deadline deadline, KeychainLayout layout = KeychainLayout::Own) = 0;
  virtual KeychainResult remove(std::string_view service, std::string_view account, Deadline deadline,
                                KeychainLayout layout = KeychainLayout::Own) = 0;
};

// ---- Keep-awake -------------------------------------------------------------------------------

class KeepAwake {
 public:
  virtual ~KeepAwake() = default;
  // true: idle sleep is held off until released (a hold in place is kept as it is); false:
  // released. Where the system offers no way to hold it, nothing is held and nothing fails.
  virtual core::Status hold(bool wanted) = 0;
  // For good, at quit: released, and never held again.
  virtual void shut_down() = 0;
};

// ---- Trash ------------------------------------------------------------------------------------

class Trash {
 public:
  virtual ~Trash() = default;
  // Moves the item to the user's Trash, with the record that lets it be put back. Fails with the
  // system's description.
  virtual core::Status trash(const std::string& path) = 0;
};

// ---- Handing things to the desktop ------------------------------------------------------------

// Nothing started here is waited for.
class Launcher {
 public:
  virtual ~Launcher() = default;
  // The desktop's default handler of the URI's scheme or, for file: URIs, of the file's type.
  // Fails with the desktop's reason.
  virtual core::Status open_uri(const std::string& uri) = 0;
  // The local path (absolute) as a file: URI through open_uri.
  virtual core::Status open_path(const std::string& path) = 0;
  // Whether the desktop has a default handler for URIs of this scheme ("vscode").
  virtual bool handles_scheme(std::string_view scheme) = 0;
  // The file manager shows `item` (absolute) selected; when none answers, `folder` (the item's
  // own folder) is opened instead.
  virtual core::Status reveal(const std::string& item, const std::string& folder) = 0;
};

// ---- Watching folders -------------------------------------------------------------------------

struct WatchEvent {
  bool error = false;  // changes were lost (the system's queue overflowed); paths then holds the root
  std::vector<std::string> paths;
};

// A running watch; destroying it stops it, and no handler call runs after that.
class FileWatch {
 public:
  virtual ~FileWatch() = default;
};

class FileWatcher {
 public:
  using Handler = std::function<void(const WatchEvent&)>;
  // Names of folders below the root whose contents are not watched.
  using SkipFolder = std::function<bool(std::string_view name)>;

  virtual ~FileWatcher() = default;
  // Watches `root` and every folder below it, folders that appear later included. The handler
  // runs on the watch's own thread. Fails with "No path was found. about [\"<root>\"]" when the
  // root is missing, else the system's error text.
  virtual core::Result<std::unique_ptr<FileWatch>> watch(std::string root, SkipFolder skip, Handler handler) = 0;
};

// ---- The desktop's proxy settings --------------------------------------------------------------

// The settings as "key : value" lines inside "<dictionary> {" … "}": HTTPEnable/HTTPProxy/HTTPPort,
// HTTPSEnable/HTTPSProxy/HTTPSPort, SOCKSEnable/SOCKSProxy/SOCKSPort (enable "1" or "0") and an
// "ExceptionsList : <array> {" block of "<i> : <host>" lines. Empty when the desktop has none.
class SystemProxy {
 public:
  virtual ~SystemProxy() = default;
  virtual std::string settings_text() = 0;
};

// ---- Which ones ---------------------------------------------------------------------------------

class Services {
 public:
  virtual ~Services() = default;
  virtual Keychain& keychain() = 0;
  virtual KeepAwake& keep_awake() = 0;
  virtual Trash& trash() = 0;
  virtual Launcher& launcher() = 0;
  virtual FileWatcher& file_watcher() = 0;
  virtual SystemProxy& system_proxy() = 0;
};

// A set of six members, as the system's own and the stand-ins are.
template <class KeychainT, class KeepAwakeT, class TrashT, class LauncherT, class FileWatcherT, class SystemProxyT>
class ServiceSet : public Services {
 public:
  Keychain& keychain() override { return keychain_; }
  KeepAwake& keep_awake() override { return keep_awake_; }
  Trash& trash() override { return trash_; }
  Launcher& launcher() override { return launcher_; }
  FileWatcher& file_watcher() override { return file_watcher_; }
  SystemProxy& system_proxy() override { return system_proxy_; }

 protected:
  KeychainT keychain_;
  KeepAwakeT keep_awake_;
  TrashT trash_;
  LauncherT launcher_;
  FileWatcherT file_watcher_;
  SystemProxyT system_proxy_;
};

// The services the modules call: the ones installed last, else the system's own (os/).
Services& services();
// For the whole process; nullptr: the system's own again. The caller keeps `installed` alive for
// as long as anything may call it. Tests and the harness install their stand-ins here.
void install_services(Services* installed);

}  // namespace quelt_lib::platform
