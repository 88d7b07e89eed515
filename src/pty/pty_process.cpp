/*
 * Runs a pseudo-terminal on top of /dev/ptmx: opens and sizes the pair, starts a command on the
 * slave and moves bytes through duplicates of the master. PtyPair::open comes first; take_reader,
 * take_writer and spawn then need the pair before its master is moved out. The duplicates share
 * one open file description, so the non-blocking mode set at open governs reading as well as
 * writing, and both fall back to poll. Writers queue by turn number under one mutex.
 */
#include "pty/pty_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "core/fs.hpp"

namespace quelt_lib::pty {

namespace {

// The minimum of 3 keeps the copy off the standard descriptors even if one of them is closed in
// this process.
int dup_cloexec(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 3); }

core::Error spawn_error(const std::string& program, const std::string& why) {
  return core::fail("无法启动 " + program + "：" + why);
}

}  // namespace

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

PtyReader::Some PtyReader::read_some(char* buffer, size_t size,
                                     std::optional<std::chrono::steady_clock::time_point> deadline) {
  size_t got = 0;
  for (;;) {
    ssize_t n = ::read(fd_.get(), buffer + got, size - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
      if (got == size) return {got, false};
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Whatever came before the end or an error is delivered; the next call reports the end.
    if (got > 0) return {got, false};
    if (n < 0 && errno == EAGAIN) {
      timespec wait{};
      if (deadline) {
        const auto left = *deadline - std::chrono::steady_clock::now();
        // Checked only after a read found nothing, so output already waiting is returned even when
        // the deadline has passed.
        if (left <= std::chrono::nanoseconds::zero()) return {0, true};
        // ppoll takes seconds and nanoseconds apart: 1.5 s left is 1500000000 ns, giving tv_sec 1
        // and tv_nsec 500000000.
        const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        wait.tv_sec = static_cast<time_t>(ns / 1000000000);
        wait.tv_nsec = static_cast<long>(ns % 1000000000);
      }
      struct pollfd p{fd_.get(), POLLIN, 0};
      int ready = ::ppoll(&p, 1, deadline ? &wait : nullptr, nullptr);
      // After a ppoll timeout the loop reads once more before it reports one. The time left is
      // worked out anew on each pass, so interruptions do not extend the deadline.
      if (ready >= 0 || errno == EINTR) continue;
    }
    return {0, false};  // EIO once every holder of the slave has gone
  }
}

PtyWriter::PtyWriter(core::UniqueFd fd) : fd_(std::move(fd)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void PtyWriter::close() {
  // The flag and the wake-up must precede the lock: a stalled write_all holds mu_ while it polls,
  // and the eventfd makes it let go early. Taking mu_ before notifying keeps a waiting writer from
  // missing the flag between testing its condition and going to sleep.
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
    // Declared after the lock and so destroyed before it: pass_turn runs with mu_ still held, on
    // every return path.
    PtyWriter* w;
    ~Next() { w->pass_turn(turn_); }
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
    // The limit restarts with each poll, so a slow child that keeps taking some bytes may use far
    // longer in total.
    int ready = ::poll(p, wake_.get() >= 0 ? 2 : 1, kStallLimitMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return core::fail(core::os_error_text(errno));
    if (ready == 0) return core::fail(core::os_error_text(EAGAIN));
  }
  return {};
}

void PtyWriter::give_up(uint64_t turn) {
  std::lock_guard lock(mu_);
  if (turn == serving_) {
    pass_turn(turn);
  } else if (turn > serving_) {
    // Remembered until the queue gets there: with serving_ at 1, giving up 2 stores it; when 1
    // ends, serving_ becomes 2, finds it in the set and moves on to 3.
    givenUp_.insert(turn);
  }
}

void PtyWriter::pass_turn(uint64_t turn) {
  // Once closed, turns can finish out of order; the test keeps a late, lower turn from moving
  // serving_ backwards.
  if (serving_ <= turn) serving_ = turn + 1;
  while (givenUp_.erase(serving_) > 0) ++serving_;
  turnDone_.notify_all();
}

core::Status ChildKiller::kill() { return child_.signal(SIGHUP); }

uint32_t PtyChild::wait() {
  std::optional<core::ExitStatus> status = child_.wait();
  if (!status) return 0;
  return status->exited ? static_cast<uint32_t>(status->code) : 1;
}

core::Result<PtyPair> PtyPair::open(uint16_t rows, uint16_t cols) {
  PtyPair pair;
  // Non-blocking, so that a write into a terminal whose child stopped reading can give up.
  pair.master_ = core::UniqueFd(::open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  if (pair.master_.get() < 0) return core::fail(core::os_error_text(errno));
  if (grantpt(pair.master_.get()) != 0 || unlockpt(pair.master_.get()) != 0) {
    return core::fail(core::os_error_text(errno));
  }
  char name[128];
  if (int err = ptsname_r(pair.master_.get(), name, sizeof name); err != 0) {
    return core::fail(core::os_error_text(err));
  }
  pair.slavePath_ = name;
  // Holding a slave descriptor here keeps the terminal from hanging up before the child has opened
  // its own. The reader sees the end only after this one is closed too.
  pair.slave_ = core::UniqueFd(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (pair.slave_.get() < 0) return core::fail(core::os_error_text(errno));
  struct winsize ws{};
  ws.ws_row = rows;
  ws.ws_col = cols;
  // Set before any child exists, so a program that asks for the size at startup gets the right
  // one.
  if (ioctl(pair.master_.get(), TIOCSWINSZ, &ws) != 0) return core::fail(core::os_error_text(errno));
  return pair;
}

core::Result<PtyReader> PtyPair::take_reader() {
  int fd = dup_cloexec(master_.get());
  if (fd < 0) return core::fail(core::os_error_text(errno));
  return PtyReader(core::UniqueFd(fd));
}

core::Result<std::shared_ptr<PtyWriter>> PtyPair::take_writer() {
  int fd = dup_cloexec(master_.get());
  if (fd < 0) return core::fail(core::os_error_text(errno));
  return std::make_shared<PtyWriter>(core::UniqueFd(fd));
}

core::Result<PtyChild> PtyPair::spawn(const PtyCommand& command) {
  if (command.program.empty()) return spawn_error(command.program, core::os_error_text(ENOENT));
  core::SpawnSpec spec;
  spec.argv.push_back(command.program);
  spec.argv.insert(spec.argv.end(), command.args.begin(), command.args.end());
  spec.env = command.env;
  if (!command.cwd.empty()) spec.cwd = command.cwd;
  // The child leads a new session; opening the slave by name (without O_NOCTTY) then makes it
  // the session's controlling terminal, which dup2 of our descriptor would not.
  spec.group = core::ChildGroup::NewSession;
  spec.fds = {core::ChildFd::open(0, slavePath_, O_RDWR), core::ChildFd::dup(1, 0), core::ChildFd::dup(2, 0)};
  core::Result<core::Child> child = core::spawn_child(spec);
  if (!child) return spawn_error(command.program, child.error());
  return PtyChild(std::move(*child));
}

}  // namespace quelt_lib::pty
