#include "pty/pty_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/fs.hpp"
#include "core/process.hpp"

extern char** environ;

namespace quelt_lib::pty {

struct ChildHandle {
  pid_t pid = -1;
  int pidfd = -1;
  // Held while the child is reaped and while it is signalled, so that a signal can never reach a
  // process that took over the pid after our child was reaped.
  std::mutex mu;
  bool reaped = false;

  ~ChildHandle() {
    if (pidfd >= 0) ::close(pidfd);
  }
};

namespace {

constexpr const char* kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

int dup_cloexec(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 3); }

std::string name_of(const std::string& entry) { return entry.substr(0, entry.find('=')); }

std::vector<std::string> child_environment(const std::vector<EnvChange>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  for (const EnvChange& change : changes) {
    std::erase_if(env, [&](const std::string& entry) { return name_of(entry) == change.name; });
    if (change.value) env.push_back(change.name + "=" + *change.value);
  }
  return env;
}

std::optional<std::string> env_lookup(const std::vector<std::string>& env, std::string_view name) {
  for (const std::string& entry : env) {
    if (name_of(entry) == name) return entry.substr(name.size() + 1);
  }
  return std::nullopt;
}

core::Error spawn_error(const std::string& program, int err) {
  return core::fail("无法启动 " + program + "：" + core::os_error_text(err));
}

int pidfd_for(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));  // close-on-exec by definition
#else
  return -1;
#endif
}

}  // namespace

PtyFd& PtyFd::operator=(PtyFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

void PtyFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

core::Status PtyMaster::resize(uint16_t rows, uint16_t cols) {
  struct winsize ws{};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (ioctl(fd_.get(), TIOCSWINSZ, &ws) != 0) return core::fail(core::os_error_text(errno));
  return {};
}

size_t PtyReader::read(char* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd_.get(), buffer, size);
    if (n > 0) return static_cast<size_t>(n);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {  // the master is non-blocking for the writer's sake
      struct pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return 0;  // EIO once every holder of the slave has gone
  }
}

PtyWriter::PtyWriter(PtyFd fd) : fd_(std::move(fd)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void PtyWriter::close() {
  closed_.store(true);
  if (wake_.get() >= 0) {
    uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }
  std::lock_guard lock(mu_);
  turnDone_.notify_all();
}

core::Status PtyWriter::write_all(uint64_t turn, std::string_view bytes) {
  std::unique_lock lock(mu_);
  turnDone_.wait(lock, [&] { return serving_ == turn || closed_.load(); });
  // Whatever happens below, the next turn may go once this one is over.
  struct Next {
    PtyWriter* w;
    ~Next() {
      if (w->serving_ <= turn_) w->serving_ = turn_ + 1;
      w->turnDone_.notify_all();
    }
    uint64_t turn_;
  } next{this, turn};
  while (!bytes.empty()) {
    if (closed_.load()) return core::fail(core::os_error_text(EIO));
    ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return core::fail(core::os_error_text(errno));
    struct pollfd p[2] = {{fd_.get(), POLLOUT, 0}, {wake_.get(), POLLIN, 0}};
    int ready = ::poll(p, wake_.get() >= 0 ? 2 : 1, kStallLimitMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return core::fail(core::os_error_text(errno));
    if (ready == 0) return core::fail(core::os_error_text(EAGAIN));
  }
  return {};
}

core::Status ChildKiller::kill() {
  std::lock_guard lock(child_->mu);
  if (child_->reaped) return core::fail(core::os_error_text(ESRCH));
  int rc;
#ifdef SYS_pidfd_send_signal
  if (child_->pidfd >= 0) {
    rc = static_cast<int>(syscall(SYS_pidfd_send_signal, child_->pidfd, SIGHUP, nullptr, 0));
  } else {
    rc = ::kill(child_->pid, SIGHUP);
  }
#else
  rc = ::kill(child_->pid, SIGHUP);
#endif
  if (rc != 0) return core::fail(core::os_error_text(errno));
  return {};
}

pid_t PtyChild::pid() const { return child_->pid; }

uint32_t PtyChild::wait() {
  // Wait without reaping first, so the pid stays ours until the lock below is held.
  siginfo_t info{};
  for (;;) {
    if (waitid(P_PID, static_cast<id_t>(child_->pid), &info, WEXITED | WNOWAIT) == 0) break;
    if (errno == EINTR) continue;
    std::lock_guard lock(child_->mu);
    child_->reaped = true;
    return 0;
  }
  std::lock_guard lock(child_->mu);
  int status = 0;
  pid_t got;
  do {
    got = waitpid(child_->pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  child_->reaped = true;
  if (got < 0) return 0;
  if (WIFEXITED(status)) return static_cast<uint32_t>(WEXITSTATUS(status));
  return 1;
}

core::Result<PtyPair> PtyPair::open(uint16_t rows, uint16_t cols) {
  PtyPair pair;
  // Non-blocking, so that a write into a terminal whose child stopped reading can give up.
  pair.master_ = PtyFd(::open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  if (pair.master_.get() < 0) return core::fail(core::os_error_text(errno));
  if (grantpt(pair.master_.get()) != 0 || unlockpt(pair.master_.get()) != 0) {
    return core::fail(core::os_error_text(errno));
  }
  char name[128];
  if (int err = ptsname_r(pair.master_.get(), name, sizeof name); err != 0) {
    return core::fail(core::os_error_text(err));
  }
  pair.slavePath_ = name;
  pair.slave_ = PtyFd(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (pair.slave_.get() < 0) return core::fail(core::os_error_text(errno));
  struct winsize ws{};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (ioctl(pair.master_.get(), TIOCSWINSZ, &ws) != 0) return core::fail(core::os_error_text(errno));
  return pair;
}

core::Result<PtyReader> PtyPair::take_reader() {
  int fd = dup_cloexec(master_.get());
  if (fd < 0) return core::fail(core::os_error_text(errno));
  return PtyReader(PtyFd(fd));
}

core::Result<std::shared_ptr<PtyWriter>> PtyPair::take_writer() {
  int fd = dup_cloexec(master_.get());
  if (fd < 0) return core::fail(core::os_error_text(errno));
  return std::make_shared<PtyWriter>(PtyFd(fd));
}

core::Result<PtyChild> PtyPair::spawn(const PtyCommand& command) {
  if (command.program.empty()) return spawn_error(command.program, ENOENT);
  const std::vector<std::string> env = child_environment(command.env);
  std::string program = command.program;
  if (program.find('/') == std::string::npos) {
    std::optional<std::string> path = env_lookup(env, "PATH");
    auto found = core::find_in_path(program, path ? *path : std::string(kDefaultPath));
    if (!found) return spawn_error(command.program, ENOENT);
    program = found->string();
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // The child leads a new session; opening the slave by name (without O_NOCTTY) then makes it
  // the session's controlling terminal, which dup2 of our descriptor would not.
  int rc = posix_spawn_file_actions_addopen(&actions, 0, slavePath_.c_str(), O_RDWR, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, 0, 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, 0, 2);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (rc == 0 && !command.cwd.empty()) rc = posix_spawn_file_actions_addchdir_np(&actions, command.cwd.c_str());
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);

  pid_t pid = -1;
  if (rc == 0) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(command.program.c_str()));
    for (const std::string& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return spawn_error(command.program, rc);

  auto handle = std::make_shared<ChildHandle>();
  handle->pid = pid;
  handle->pidfd = pidfd_for(pid);
  return PtyChild(std::move(handle));
}

}  // namespace quelt_lib::pty
