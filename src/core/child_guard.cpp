/*
 * Keeps a mutex-guarded table of the children in flight, so that quitting can kill their groups,
 * and ends a single child's group through /bin/kill before reaping it.
 */
#include "core/child_guard.hpp"

#include <signal.h>

#include <map>
#include <mutex>
#include <string>

namespace quelt_lib::core {

void kill_process_tree(Child& child) {
  if (!child.try_wait()) {
    ProcessSpec kill;
    kill.argv = {"/bin/kill", "-s", "KILL", "--", "-" + std::to_string(child.pid())};
    kill.stdout_limit = 0;
    kill.stderr_limit = 0;
    Result<ProcessResult> killed = run_process(kill);
    // kill_group is the fallback when /bin/kill could not be run or reported failure.
    if (!killed || !killed->status.success()) (void)child.kill_group();
    (void)child.signal(SIGKILL);
  }
  (void)child.wait();
}

namespace {

struct RunningChildren {
  std::mutex mu;
  uint64_t next = 0;
  std::map<uint64_t, Child> children;
};

RunningChildren& running_children() {
  // Never deleted, so a RunningChild destroyed during static destruction still finds the mutex and
  // the map.
  static auto* r = new RunningChildren;
  return *r;
}

}  // namespace

RunningChild::RunningChild(const Child& child) {
  RunningChildren& r = running_children();
  std::lock_guard lock(r.mu);
  id_ = r.next++;
  r.children.emplace(id_, child);
}

RunningChild::~RunningChild() {
  RunningChildren& r = running_children();
  std::lock_guard lock(r.mu);
  r.children.erase(id_);
}

void kill_running_children() {
  RunningChildren& r = running_children();
  std::lock_guard lock(r.mu);
  for (auto& [id, child] : r.children) (void)child.kill_group();
}

}  // namespace quelt_lib::core
