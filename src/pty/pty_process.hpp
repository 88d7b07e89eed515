// Our own pseudo-terminal: open a master/slave pair of a given size, start a command on the slave
// as the leader of a new session with the slave as its controlling terminal, read and write the
// master, resize it, and wait for or signal exactly the child we started. Every descriptor we own
// is close-on-exec; the child gets only its three standard descriptors.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/fd.hpp"
#include "core/process.hpp"
#include "core/result.hpp"

namespace quelt_lib::pty {

struct PtyCommand {
  std::string program;  // a path, or a name looked up on the child's PATH
  std::vector<std::string> args;
  std::vector<core::EnvChange> env;
  std::string cwd;
};

// The master as the session keeps it: resizing and, when dropped, closing.
class PtyMaster {
 public:
  explicit PtyMaster(core::UniqueFd fd) : fd_(std::move(fd)) {}
  core::Status resize(uint16_t rows, uint16_t cols);

 private:
  core::UniqueFd fd_;
};

// The master's reading end, owned by the reader thread.
class PtyReader {
 public:
  explicit PtyReader(core::UniqueFd fd) : fd_(std::move(fd)) {}
  // Bytes read (at least 1), or 0 at the end of output or on any read error.
  size_t read(char* buffer, size_t size);

  struct Some {
    size_t bytes = 0;       // 0 with !timedOut: the end of output or a read error
    bool timedOut = false;  // the deadline came first; nothing was read
  };
  // Waits for output until the deadline (none: as long as it takes), then takes whatever is there
  // without waiting again, up to `size` bytes: one read of the master gives at most the line
  // discipline's few KiB, and a larger piece costs the caller less per byte.
  Some read_some(char* buffer, size_t size, std::optional<std::chrono::steady_clock::time_point> deadline);

 private:
  core::UniqueFd fd_;
};

// The master's writing end: every byte is written or the error text is returned. Callers take a
// turn while they hold the session table and write after releasing it, so a child that stops
// reading stalls only writes into its own terminal, and writes still land in the order of their
// turns. A write that gets no byte through for kStallLimitMs fails instead of waiting forever.
class PtyWriter {
 public:
  static constexpr int kStallLimitMs = 5000;

  explicit PtyWriter(core::UniqueFd fd);
  uint64_t take_turn() { return nextTurn_.fetch_add(1); }
  core::Status write_all(uint64_t turn, std::string_view bytes);
  core::Status write_all(std::string_view bytes) { return write_all(take_turn(), bytes); }
  core::Status flush() { return {}; }  // writes are not buffered
  // Gives up a turn that will never write, without waiting for it: the turns after it go on.
  void give_up(uint64_t turn);
  // Every later write fails, and a blocked one wakes up and fails; called when the session leaves
  // the table.
  void close();

 private:
  void pass_turn(uint64_t turn);  // under mu_

  core::UniqueFd fd_;
  core::UniqueFd wake_;  // eventfd, readable once closed
  std::atomic<uint64_t> nextTurn_{0};
  std::mutex mu_;
  std::condition_variable turnDone_;
  uint64_t serving_ = 0;
  std::set<uint64_t> givenUp_;  // turns after serving_ that will never write
  std::atomic<bool> closed_{false};
};

// Ends the child without owning it; harmless once the child has been reaped.
class ChildKiller {
 public:
  explicit ChildKiller(core::Child child) : child_(std::move(child)) {}
  // Sends SIGHUP to the child; the error text when that fails (for example: it is gone).
  core::Status kill();

 private:
  core::Child child_;
};

// The child process, owned by its exit waiter.
class PtyChild {
 public:
  explicit PtyChild(core::Child child) : child_(std::move(child)) {}
  pid_t pid() const { return child_.pid(); }
  // Waits for the end: the exit status (0 to 255), 1 when a signal ended it, 0 when waiting fails.
  uint32_t wait();
  std::unique_ptr<ChildKiller> killer() const { return std::make_unique<ChildKiller>(child_); }

 private:
  core::Child child_;
};

// An open pair whose slave is not handed to a child yet.
class PtyPair {
 public:
  // rows × cols characters, pixel sizes 0. Errors carry the system's text.
  static core::Result<PtyPair> open(uint16_t rows, uint16_t cols);

  core::Result<PtyReader> take_reader();
  core::Result<std::shared_ptr<PtyWriter>> take_writer();
  // Starts the command on the slave side. The caller closes the slave afterwards.
  core::Result<PtyChild> spawn(const PtyCommand& command);
  void close_slave() { slave_.reset(); }
  // The master itself; the pair is spent afterwards.
  PtyMaster into_master() { return PtyMaster(std::move(master_)); }

 private:
  core::UniqueFd master_;
  core::UniqueFd slave_;
  std::string slavePath_;
};

}  // namespace quelt_lib::pty
