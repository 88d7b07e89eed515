// A child that leads its own process group is killed with the group: when a run is left before
// the child was seen to end, and when the application quits.
#pragma once

#include <cstdint>

#include "core/process.hpp"

namespace quelt_lib::core {

// When the child still runs, `/bin/kill -s KILL -- -<pid>` (awaited, output dropped), then SIGKILL
// to the child; then the child is reaped. Never fails.
void kill_process_tree(Child& child);

// A child the runner started and has not seen end is killed with its group when the run is left
// by any other road (an exception, a thread torn down).
class KillOnDrop {
 public:
  explicit KillOnDrop(Child& child) : child_(child) {}
  ~KillOnDrop() {
    if (armed_) kill_process_tree(child_);
  }
  void disarm() { armed_ = false; }
  KillOnDrop(const KillOnDrop&) = delete;
  KillOnDrop& operator=(const KillOnDrop&) = delete;

 private:
  Child& child_;
  bool armed_ = true;
};

// A child of a run in flight, listed for the life of the value so that quitting can kill its
// group: none may outlive the process that would have judged it. Child copies share the child,
// and its group kill never reaches a group that took over the id after the child was reaped.
class RunningChild {
 public:
  explicit RunningChild(const Child& child);
  ~RunningChild();
  RunningChild(const RunningChild&) = delete;
  RunningChild& operator=(const RunningChild&) = delete;

 private:
  uint64_t id_ = 0;
};

// The application is quitting: the group of every listed child is killed.
void kill_running_children();

}  // namespace quelt_lib::core
