// The watch of the current project folder: changed paths, except those inside build output,
// dependency and version-control folders, are grouped into bursts; each burst becomes one
// `fs-changed` event for the front end and one index update. One folder is watched at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "platform/services.hpp"

namespace quelt_lib::watch {

using WatchEvent = platform::WatchEvent;

using EmitFn = std::function<void(std::string name, std::string json)>;
// Receives each burst's paths (no duplicates, no particular order), e.g. to queue an index update.
using BatchFn = std::function<void(const std::string& projectPath, const std::vector<std::string>& paths)>;

// A burst ends after this long without a change …
inline constexpr std::chrono::milliseconds kQuietWindow{500};
// … or this long after it began, so that a steady writer cannot hold back every refresh.
inline constexpr std::chrono::milliseconds kLongestBurst{2000};

using TimePoint = core::MonotonicClock::time_point;

struct Change {
  std::string path;
  TimePoint at;  // when the watcher saw it
};

// Unbounded channel from the watcher's thread to the batching thread.
class ChangeChannel {
 public:
  // False once closed.
  bool send(Change c);
  // No more sends; the receiver drains what is left and stops.
  void close();
  // Makes a waiting receiver look at its clock again (for clocks that tests move by hand).
  void wake();
  // Waits until something arrives, the channel closes, wake() is called or `real_timeout` passes
  // (none: no limit); moves everything queued into `out`. False when closed and drained.
  bool receive(std::vector<Change>& out, std::optional<std::chrono::nanoseconds> real_timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Change> queue_;
  bool closed_ = false;
  bool woken_ = false;
};

// Decides when a burst is complete.
class ChangeBatcher {
 public:
  void add(const Change& c);
  bool empty() const { return paths_.empty(); }
  bool due(TimePoint now) const;
  TimePoint deadline() const;
  std::vector<std::string> take();

 private:
  std::vector<std::string> paths_;
  std::unordered_set<std::string> seen_;
  TimePoint first_{};
  TimePoint last_{};
};

// The batching thread's body: bursts become emit("fs-changed", "null") and on_batch(paths).
// Returns when the channel is closed and drained; the burst in hand is delivered first.
void run_index_watcher(std::shared_ptr<ChangeChannel> channel, std::shared_ptr<core::MonotonicClock> clock,
                       std::string projectPath, EmitFn emit, BatchFn on_batch);

// Sends the event's paths that pass the skip list into the channel, stamped with `now`. Only
// components below `root` are checked: a project inside …/out/ or …/target/ is still watched.
void forward_watch_event(const WatchEvent& event, const std::string& root, ChangeChannel& channel, TimePoint now);

// Components whose contents are not watched: .git, dist, out, target, node_modules (exact case).
bool is_skipped_component(std::string_view name);

struct WatchOptions {
  std::shared_ptr<core::MonotonicClock> clock;  // none: the system clock
  BatchFn on_batch;
};

class ActiveWatch;

// The managed state: at most one live watch, that of the last successful fs_watch.
class WatchState {
 public:
  WatchState();
  ~WatchState();
  WatchState(const WatchState&) = delete;
  WatchState& operator=(const WatchState&) = delete;

  // Stores `next`; the watch it replaces stops after the lock is released.
  void replace(std::unique_ptr<ActiveWatch> next);
  bool watching() const;

 private:
  mutable std::mutex mu_;
  std::unique_ptr<ActiveWatch> active_;
};

// Starts a recursive watch of `projectPath` (the platform's file watcher) and its batching thread,
// then replaces the previous watch, which stops. On failure the previous watch keeps running.
core::Status fs_watch(WatchState& state, const std::string& projectPath, EmitFn emit, WatchOptions options = {});

}  // namespace quelt_lib::watch
