#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <unordered_map>

#include "core/fs.hpp"
#include "core/thread.hpp"
#include "platform/os/os_services.hpp"

namespace quelt_lib::platform::os {

namespace {

constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                           IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

std::string debug_quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

std::string join(const std::string& dir, std::string_view name) {
  return dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
}

// One running watch: the inotify queue, its stop signal and the thread reading them.
class InotifyWatch : public FileWatch {
 public:
  std::string root;
  FileWatcher::SkipFolder skip;
  FileWatcher::Handler handler;
  int fd = -1;
  int stop_fd = -1;
  std::unordered_map<int, std::string> folders;  // watch descriptor → folder
  std::thread thread;

  // Stops the thread first, so no handler call runs after this returns.
  ~InotifyWatch() override {
    if (thread.joinable()) {
      uint64_t one = 1;
      ssize_t ignored = ::write(stop_fd, &one, sizeof one);
      (void)ignored;
      thread.join();
    }
    if (fd >= 0) ::close(fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  // Watches `top` and every folder below it. `found` collects what the new folders already hold,
  // since changes made before their watch existed would otherwise go unseen.
  void add_tree(const std::string& top, std::vector<std::string>* found) {
    std::vector<std::string> stack{top};
    while (!stack.empty()) {
      std::string dir = std::move(stack.back());
      stack.pop_back();
      int wd = ::inotify_add_watch(fd, dir.c_str(), kMask | IN_ONLYDIR | IN_DONT_FOLLOW);
      if (wd < 0) continue;  // gone already, or out of watches: nothing better to do
      folders[wd] = dir;
      DIR* d = ::opendir(dir.c_str());
      if (d == nullptr) continue;
      while (struct dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string child = join(dir, name);
        bool is_dir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
          struct stat st;
          is_dir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (found != nullptr) found->push_back(child);
        if (is_dir && !skip(name)) stack.push_back(std::move(child));
      }
      ::closedir(d);
    }
  }

  void forget_tree(const std::string& dir) {
    for (auto it = folders.begin(); it != folders.end();) {
      if (core::lexically_within(it->second, dir)) {
        ::inotify_rm_watch(fd, it->first);
        it = folders.erase(it);
      } else {
        ++it;
      }
    }
  }

  void loop() {
    alignas(struct inotify_event) char buffer[64 * 1024];
    for (;;) {
      struct pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      ssize_t len = ::read(fd, buffer, sizeof buffer);
      if (len < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        handler(WatchEvent{true, {}});
        return;
      }
      WatchEvent event;
      for (char* p = buffer; p < buffer + len;) {
        auto* e = reinterpret_cast<struct inotify_event*>(p);
        p += sizeof(struct inotify_event) + e->len;
        if (e->mask & IN_Q_OVERFLOW) {
          // Changes were lost; the root stands for all of them.
          event.paths.push_back(root);
          continue;
        }
        auto it = folders.find(e->wd);
        if (it == folders.end()) continue;
        if (e->mask & IN_IGNORED) {
          folders.erase(it);
          continue;
        }
        std::string name = e->len > 0 ? std::string(e->name) : std::string();
        std::string path = name.empty() ? it->second : join(it->second, name);
        if ((e->mask & IN_ISDIR) && !name.empty()) {
          if (e->mask & IN_MOVED_FROM) forget_tree(path);
          if ((e->mask & (IN_CREATE | IN_MOVED_TO)) && !skip(name)) add_tree(path, &event.paths);
        }
        event.paths.push_back(std::move(path));
      }
      if (!event.paths.empty()) handler(event);
    }
  }
};

}  // namespace

core::Result<std::unique_ptr<FileWatch>> InotifyWatcher::watch(std::string root, SkipFolder skip, Handler handler) {
  struct stat st;
  if (::stat(root.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return core::fail("No path was found. about [" + debug_quoted(root) + "]");
    return core::fail(core::os_error_text(errno));
  }
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  auto impl = std::make_unique<InotifyWatch>();
  impl->root = root;
  impl->skip = std::move(skip);
  impl->handler = std::move(handler);
  impl->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->fd < 0) return core::fail(core::os_error_text(errno));
  impl->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->stop_fd < 0) return core::fail(core::os_error_text(errno));
  // The root itself may be a link or a file; only what lies below is taken as it is.
  int wd = ::inotify_add_watch(impl->fd, root.c_str(), kMask);
  if (wd < 0) return core::fail(core::os_error_text(errno));
  impl->folders[wd] = root;
  if (S_ISDIR(st.st_mode)) {
    DIR* d = ::opendir(root.c_str());
    if (d != nullptr) {
      std::vector<std::string> subfolders;
      while (struct dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        bool is_dir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
          struct stat cst;
          is_dir = ::fstatat(::dirfd(d), e->d_name, &cst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(cst.st_mode);
        }
        if (is_dir && !impl->skip(name)) subfolders.push_back(join(root, name));
      }
      ::closedir(d);
      for (const std::string& sub : subfolders) impl->add_tree(sub, nullptr);
    }
  }
  InotifyWatch* raw = impl.get();
  core::Result<std::thread> t = core::spawn_named("quelt-fs-watch", [raw] { raw->loop(); });
  QUELT_RETURN_IF_ERROR(t);
  impl->thread = std::move(*t);
  return std::unique_ptr<FileWatch>(std::move(impl));
}

}  // namespace quelt_lib::platform::os
