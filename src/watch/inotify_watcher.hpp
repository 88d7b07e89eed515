// A recursive inotify watch of one folder: every folder below it is watched, folders that appear
// later are added as they appear, and each read of the kernel's queue becomes one event.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace quelt_lib::watch {

struct WatchEvent {
  bool error = false;  // the kernel's queue overflowed; paths then holds the root
  std::vector<std::string> paths;
};

class InotifyWatcher {
 public:
  using Handler = std::function<void(const WatchEvent&)>;
  // Names of folders below the root that are not watched (their changes are not wanted).
  using SkipFolder = std::function<bool(std::string_view name)>;

  // Fails with "No path was found. about [\"<root>\"]" when the root is missing, else the OS
  // error text. The handler runs on the watcher's own thread.
  static core::Result<std::unique_ptr<InotifyWatcher>> start(std::string root, SkipFolder skip, Handler handler);

  // Stops the thread; no handler call runs after it returns.
  ~InotifyWatcher();

  InotifyWatcher(const InotifyWatcher&) = delete;
  InotifyWatcher& operator=(const InotifyWatcher&) = delete;

 private:
  struct Impl;
  explicit InotifyWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quelt_lib::watch
