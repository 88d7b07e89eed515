#include "core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "core/child_guard.hpp"
#include "core/fd.hpp"
#include "core/fs.hpp"

extern char** environ;

namespace quelt_lib::core {

namespace fs = std::filesystem;

namespace {

constexpr const char kEmptyCommand[] = "命令为空";
constexpr const char kDefaultPath[] = "/usr/local/bin:/usr/bin:/bin";
constexpr size_t kReadChunk = 65536;

// Moves a descriptor above 2, so that dup2 onto 0/1/2 in the child is never a no-op that keeps
// FD_CLOEXEC (which happens when our own stdio was closed and pipe2 handed out a low number).
int above_stdio(int fd) {
  if (fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  close(fd);
  errno = err;
  return moved;
}

// Returns 0 or an errno; `read_end` and `write_end` are CLOEXEC and above stdio.
int make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return errno;
  UniqueFd r(above_stdio(fds[0]));
  UniqueFd w(above_stdio(fds[1]));
  if (!r.open() || !w.open()) return errno;
  read_end = std::move(r);
  write_end = std::move(w);
  return 0;
}

void set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) (void)fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

bool is_executable_file(const fs::path& p) {
  struct stat st{};
  return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0;
}

std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Ours (unless cleared) in its own order, each name once, then the changes in theirs.
std::vector<std::string> child_environment(bool clear, const std::vector<EnvChange>& changes) {
  std::vector<std::string> env;
  if (!clear) {
    std::unordered_set<std::string_view> seen;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string_view entry(*e);
      size_t eq = entry.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      if (seen.insert(entry.substr(0, eq)).second) env.emplace_back(entry);
    }
  }
  for (const EnvChange& change : changes) {
    std::erase_if(env, [&](const std::string& entry) { return name_of(entry) == change.name; });
    if (change.value) env.push_back(change.name + "=" + *change.value);
  }
  return env;
}

std::optional<std::string> env_lookup(const std::vector<std::string>& env, std::string_view key) {
  for (const std::string& entry : env) {
    if (entry.size() > key.size() && entry.compare(0, key.size(), key) == 0 && entry[key.size()] == '=') {
      return entry.substr(key.size() + 1);
    }
  }
  return std::nullopt;
}

struct Capture {
  UniqueFd fd;
  std::string* bytes;
  size_t limit;
  bool* truncated;

  // One read; closes the descriptor at EOF or on error. Returns false when nothing was there.
  bool read_once() {
    char buf[kReadChunk];
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) return false;
      fd.reset();
      return false;
    }
    if (n == 0) {
      fd.reset();
      return false;
    }
    size_t room = limit - std::min(limit, bytes->size());
    size_t keep = std::min(room, static_cast<size_t>(n));
    bytes->append(buf, keep);
    if (keep < static_cast<size_t>(n)) *truncated = true;
    return true;
  }
};

ExitStatus decode_wait_status(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.exited = true;
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
    s.core_dumped = WCOREDUMP(st);
  }
  return s;
}

int pidfd_for(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  return -1;
#endif
}

// The program's path as posix_spawn needs it, or the errno that explains its absence.
Result<std::string> program_path(const std::string& program, const std::vector<std::string>& env) {
  if (program.find('/') != std::string::npos) return program;
  std::optional<std::string> path_value = env_lookup(env, "PATH");
  if (!path_value) {
    const char* parent_path = std::getenv("PATH");
    path_value = parent_path != nullptr ? std::string(parent_path) : std::string(kDefaultPath);
  }
  std::optional<fs::path> found = find_in_path(program, path_value);
  if (!found) return fail(os_error_text(ENOENT));
  return found->native();
}

// The child's descriptor set-up: the named ones in order, then every other one from 3 up closed,
// so that descriptors opened elsewhere without CLOEXEC do not leak into the child either.
int add_descriptor_actions(posix_spawn_file_actions_t* actions, const std::vector<ChildFd>& fds) {
  int highest = 2;
  std::unordered_set<int> targets;
  for (const ChildFd& f : fds) {
    int rc = f.source >= 0 ? posix_spawn_file_actions_adddup2(actions, f.source, f.target)
                           : posix_spawn_file_actions_addopen(actions, f.target, f.path.c_str(), f.flags, 0);
    if (rc != 0) return rc;
    targets.insert(f.target);
    highest = std::max(highest, f.target);
  }
  for (int fd = 3; fd <= highest; ++fd) {
    if (targets.count(fd) != 0) continue;
    if (int rc = posix_spawn_file_actions_addclose(actions, fd); rc != 0) return rc;
  }
  return posix_spawn_file_actions_addclosefrom_np(actions, highest + 1);
}

}  // namespace

struct Child::State {
  pid_t pid = -1;
  UniqueFd pidfd;
  // Held while the child is reaped and while it is signalled, so that a signal can never reach a
  // process that took over the pid after our child was reaped.
  mutable std::mutex mu;
  bool reaped = false;
  std::optional<ExitStatus> status;

  // With `mu` held. True once reaped; a wait that fails (ECHILD: reaped by someone else) loses
  // the status but still ends the child for us.
  bool reap(int options) {
    if (reaped) return true;
    int wait_status = 0;
    pid_t r;
    do {
      r = waitpid(pid, &wait_status, options);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    reaped = true;
    if (r == pid) status = decode_wait_status(wait_status);
    return true;
  }
};

pid_t Child::pid() const { return state_->pid; }

int Child::pidfd() const { return state_->pidfd.get(); }

bool Child::try_wait() {
  std::lock_guard lock(state_->mu);
  return state_->reap(WNOHANG);
}

std::optional<ExitStatus> Child::wait() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    if (s.reaped) return s.status;
  }
  // Wait without reaping first, so the pid stays ours until the lock below is held.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno == EINTR) continue;
    std::lock_guard lock(s.mu);
    s.reaped = true;
    return s.status;
  }
  std::lock_guard lock(s.mu);
  s.reap(0);
  return s.status;
}

std::optional<ExitStatus> Child::status() const {
  std::lock_guard lock(state_->mu);
  return state_->status;
}

Status Child::signal(int sig) {
  std::lock_guard lock(state_->mu);
  if (state_->reaped) return fail(os_error_text(ESRCH));
  int rc;
#ifdef SYS_pidfd_send_signal
  if (state_->pidfd.open()) {
    rc = static_cast<int>(syscall(SYS_pidfd_send_signal, state_->pidfd.get(), sig, nullptr, 0));
  } else {
    rc = ::kill(state_->pid, sig);
  }
#else
  rc = ::kill(state_->pid, sig);
#endif
  if (rc != 0) return fail(os_error_text(errno));
  return {};
}

// The group keeps its id while any member lives, so this also reaches what the leader left behind.
Status Child::kill_group() {
  if (state_->pid <= 1) return fail(os_error_text(ESRCH));
  if (::kill(-state_->pid, SIGKILL) != 0) return fail(os_error_text(errno));
  return {};
}

Result<Child> spawn_child(const SpawnSpec& spec) {
  if (spec.argv.empty() || spec.argv[0].empty()) return fail(kEmptyCommand);
  const std::vector<std::string> env = child_environment(spec.env_clear, spec.env);
  Result<std::string> program = program_path(spec.argv[0], env);
  QUELT_RETURN_IF_ERROR(program);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  int rc = add_descriptor_actions(&actions, spec.fds);
  if (rc == 0 && spec.cwd) rc = posix_spawn_file_actions_addchdir_np(&actions, spec.cwd->c_str());

  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  flags |= spec.group == ChildGroup::NewSession ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, flags);
  if (rc == 0 && spec.group == ChildGroup::NewProcessGroup) rc = posix_spawnattr_setpgroup(&attr, 0);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);

  pid_t pid = -1;
  if (rc == 0) {
    std::vector<char*> argv;
    argv.reserve(spec.argv.size() + 1);
    for (const std::string& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    rc = posix_spawn(&pid, program->c_str(), &actions, &attr, argv.data(), envp.data());
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(os_error_text(rc));

  auto state = std::make_shared<Child::State>();
  state->pid = pid;
  state->pidfd.reset(pidfd_for(pid));  // close-on-exec by definition
  return Child(std::move(state));
}

std::string ExitStatus::to_string() const {
  if (exited) return "exit status: " + std::to_string(code);
  if (signal > 0) {
    std::string out = "signal: " + std::to_string(signal);
    if (const char* abbrev = sigabbrev_np(signal)) out += std::string(" (SIG") + abbrev + ")";
    if (core_dumped) out += " (core dumped)";
    return out;
  }
  return "unknown status";
}

std::string ExitStatus::code_text() const {
  if (exited) return std::to_string(code);
  return "无（被信号 " + std::to_string(signal) + " 结束）";
}

SigpipeHold::SigpipeHold() {
  sigemptyset(&pipe_set_);
  sigaddset(&pipe_set_, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_mask_);
  sigset_t pending;
  sigpending(&pending);
  was_pending_ = sigismember(&pending, SIGPIPE) == 1;
}

SigpipeHold::~SigpipeHold() {
  if (!was_pending_) {
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      timespec zero{0, 0};
      while (sigtimedwait(&pipe_set_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

std::optional<fs::path> find_in_path(const std::string& program, const std::optional<std::string>& path_value) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) {
    if (is_executable_file(program)) return fs::path(program);
    return std::nullopt;
  }
  std::string path_list;
  if (path_value) {
    path_list = *path_value;
  } else if (const char* p = std::getenv("PATH")) {
    path_list = p;
  } else {
    path_list = kDefaultPath;
  }
  size_t start = 0;
  while (start <= path_list.size()) {
    size_t end = path_list.find(':', start);
    if (end == std::string::npos) end = path_list.size();
    std::string_view dir(path_list.data() + start, end - start);
    // An empty entry would mean the current folder; we never run programs from there by accident.
    if (!dir.empty()) {
      fs::path candidate = fs::path(std::string(dir)) / program;
      if (is_executable_file(candidate)) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

void kill_process_group(pid_t pgid) {
  // 0 and -1 would reach our own group or every process we may signal.
  if (pgid <= 1) return;
  (void)kill(-pgid, SIGKILL);
}

Result<ProcessResult> run_process(const ProcessSpec& spec) {
  SpawnSpec child_spec;
  child_spec.argv = spec.argv;
  child_spec.cwd = spec.cwd;
  child_spec.env_clear = spec.env_clear;
  for (const std::string& key : spec.env_remove) child_spec.env.push_back({key, std::nullopt});
  for (const auto& [key, value] : spec.env_set) child_spec.env.push_back({key, value});

  UniqueFd in_read, in_write, out_read, out_write, err_read, err_write;
  if (spec.stdin_data) {
    if (int err = make_pipe(in_read, in_write); err != 0) return fail(os_error_text(err));
  }
  if (int err = make_pipe(out_read, out_write); err != 0) return fail(os_error_text(err));
  if (int err = make_pipe(err_read, err_write); err != 0) return fail(os_error_text(err));
  child_spec.fds = {in_read.open() ? ChildFd::dup(0, in_read.get()) : ChildFd::open(0, "/dev/null", O_RDONLY),
                    ChildFd::dup(1, out_write.get()), ChildFd::dup(2, err_write.get())};

  Result<Child> started = spawn_child(child_spec);
  in_read.reset();
  out_write.reset();
  err_write.reset();
  QUELT_RETURN_IF_ERROR(started);
  Child& child = *started;
  std::optional<RunningChild> listed;
  if (spec.own_group) listed.emplace(child);

  ProcessResult result;
  Capture out{std::move(out_read), &result.stdout_bytes, spec.stdout_limit, &result.stdout_truncated};
  Capture err{std::move(err_read), &result.stderr_bytes, spec.stderr_limit, &result.stderr_truncated};
  set_nonblocking(out.fd.get());
  set_nonblocking(err.fd.get());
  std::string_view to_write = spec.stdin_data ? std::string_view(*spec.stdin_data) : std::string_view();
  if (in_write.open()) {
    set_nonblocking(in_write.get());
    if (to_write.empty()) in_write.reset();
  }
  std::optional<SigpipeHold> sigpipe_hold;
  if (in_write.open()) sigpipe_hold.emplace();

  const int pidfd = child.pidfd();
  bool exited = false;

  using steady = std::chrono::steady_clock;
  std::optional<steady::time_point> deadline;
  if (spec.timeout) deadline = steady::now() + *spec.timeout;
  std::optional<steady::time_point> grace_end;
  auto ms_until = [](steady::time_point t) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(t - steady::now()).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, 1 << 30));
  };
  // Bounded: a writer still alive must not keep us reading forever.
  auto drain_buffered = [&](Capture& c) {
    for (int i = 0; i < 64 && c.fd.open() && c.read_once(); ++i) {
    }
  };

  while (out.fd.open() || err.fd.open() || !exited) {
    int timeout_ms = -1;
    if (deadline) timeout_ms = ms_until(*deadline);
    if (grace_end) timeout_ms = timeout_ms < 0 ? ms_until(*grace_end) : std::min(timeout_ms, ms_until(*grace_end));
    // Without a pidfd the child's end can only be seen by asking now and then.
    if (!exited && pidfd < 0 && (timeout_ms < 0 || timeout_ms > 10)) timeout_ms = 10;

    pollfd fds[4];
    nfds_t n = 0;
    int out_slot = -1, err_slot = -1, in_slot = -1, pid_slot = -1;
    if (out.fd.open()) { out_slot = static_cast<int>(n); fds[n++] = {out.fd.get(), POLLIN, 0}; }
    if (err.fd.open()) { err_slot = static_cast<int>(n); fds[n++] = {err.fd.get(), POLLIN, 0}; }
    if (in_write.open()) { in_slot = static_cast<int>(n); fds[n++] = {in_write.get(), POLLOUT, 0}; }
    if (!exited && pidfd >= 0) { pid_slot = static_cast<int>(n); fds[n++] = {pidfd, POLLIN, 0}; }

    int ready = poll(fds, n, timeout_ms);
    if (ready < 0 && errno != EINTR) {
      (void)child.kill_group();
      break;
    }
    if (ready > 0) {
      if (out_slot >= 0 && fds[out_slot].revents != 0) out.read_once();
      if (err_slot >= 0 && fds[err_slot].revents != 0) err.read_once();
      if (in_slot >= 0 && fds[in_slot].revents != 0) {
        if (fds[in_slot].revents & (POLLERR | POLLHUP)) {
          in_write.reset();  // the child closed its stdin: it wants no more
        } else {
          ssize_t w = write(in_write.get(), to_write.data(), std::min(to_write.size(), kReadChunk));
          if (w > 0) to_write.remove_prefix(static_cast<size_t>(w));
          if ((w < 0 && errno != EAGAIN && errno != EINTR) || to_write.empty()) in_write.reset();
        }
      }
      if (pid_slot >= 0 && fds[pid_slot].revents != 0) exited = child.try_wait();
    }
    if (!exited && pidfd < 0) exited = child.try_wait();
    // A background process the child left behind can hold the pipes for as long as it lives,
    // and the child's result must not wait for that.
    if (exited && !grace_end) grace_end = steady::now() + spec.exit_grace;

    if (grace_end && steady::now() >= *grace_end) {
      drain_buffered(out);
      drain_buffered(err);
      result.stdout_held = out.fd.open();
      result.stderr_held = err.fd.open();
      if (spec.own_group && (result.stdout_held || result.stderr_held)) (void)child.kill_group();
      break;
    }
    if (deadline && !result.timed_out && steady::now() >= *deadline) {
      (void)child.kill_group();
      result.timed_out = true;
      // What the group wrote before it died is kept; a straggler outside the group that holds
      // the pipes open must not keep us here.
      drain_buffered(out);
      drain_buffered(err);
      break;
    }
  }
  out.fd.reset();
  err.fd.reset();
  in_write.reset();

  if (std::optional<ExitStatus> status = child.wait()) result.status = *status;
  return result;
}

}  // namespace quelt_lib::core
