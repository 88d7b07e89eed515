/*
 * Turns raw watcher events into grouped change notices. The watcher's handler filters paths and
 * sends them, stamped with the time, into a channel; a second thread drains the channel into a
 * batcher, sleeps until the burst is due, and then calls the two callbacks. The channel is the
 * only state both threads share, and its mutex guards it. Shutdown has to run from producer to
 * consumer: watcher first, then the channel, then the thread.
 */
#include "watch/watch.hpp"

#include <thread>
#include <utility>

#include "core/thread.hpp"
#include "ipc/event_table.hpp"

namespace quelt_lib::watch {

namespace {

constexpr const char* kSkipped[] = {".git", "dist", "out", "target", "node_modules"};

// Compares whole components, so "/src/out/a.o" is cut into "", "src" and "out" and matches at the
// third, while "/layout/a" does not match. The empty piece before a leading slash is harmless
// because no skipped name is empty.
bool path_has_skipped_component(std::string_view rel) {
  size_t i = 0;
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    if (is_skipped_component(rel.substr(i, j - i))) return true;
    i = j + 1;
  }
  return false;
}

}  // namespace

bool ChangeChannel::send(Change c) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return false;
    queue_.push_back(std::move(c));
  }
  cv_.notify_one();
  return true;
}

void ChangeChannel::close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

void ChangeChannel::wake() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    woken_ = true;
  }
  cv_.notify_all();
}

// Queued changes are handed over even when the result is false, so a caller must use `out` before
// acting on the closed state. `out` is appended to, not cleared.
bool ChangeChannel::receive(std::vector<Change>& out, std::optional<std::chrono::nanoseconds> real_timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  auto ready = [&] { return !queue_.empty() || closed_ || woken_; };
  if (real_timeout) {
    cv_.wait_for(lock, *real_timeout, ready);
  } else {
    cv_.wait(lock, ready);
  }
  // Each wake is used up by one receive. Since the flag is kept under the lock, a wake that comes
  // before the wait starts is not lost.
  woken_ = false;
  while (!queue_.empty()) {
    out.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  return !closed_;
}

// A repeated path is not stored again but still moves `last_`, so rewriting one file keeps the
// burst open. `last_` only moves forward within a burst; an older stamp cannot bring the deadline
// closer.
void ChangeBatcher::add(const Change& c) {
  if (paths_.empty()) first_ = c.at;
  if (c.at > last_ || paths_.empty()) last_ = c.at;
  if (seen_.insert(c.path).second) paths_.push_back(c.path);
}

bool ChangeBatcher::due(TimePoint now) const { return !paths_.empty() && now >= deadline(); }

// With changes at 0, 300, 600 and so on up to 1800 ms, the quiet window would end at 2300 ms, but
// the cap from the first change gives 2000 ms. Meaningful only while the batch is not empty.
TimePoint ChangeBatcher::deadline() const { return std::min(last_ + kQuietWindow, first_ + kLongestBurst); }

std::vector<std::string> ChangeBatcher::take() {
  std::vector<std::string> out = std::move(paths_);
  // A moved-from vector has no guaranteed content, and `empty()` as well as the start of the next
  // burst depend on this one being empty.
  paths_.clear();
  seen_.clear();
  return out;
}

void run_index_watcher(std::shared_ptr<ChangeChannel> channel, std::shared_ptr<core::MonotonicClock> clock,
                       std::string projectPath, EmitFn emit, BatchFn on_batch) {
  ChangeBatcher batch;
  std::vector<Change> got;
  bool open = true;
  while (open) {
    open = channel->receive(got, std::nullopt);
    for (const Change& c : got) batch.add(c);
    got.clear();
    // The deadline is worked out again after each receive, because new changes may have moved it
    // and a wake may have ended the wait early.
    while (open && !batch.empty() && !batch.due(clock->now())) {
      open = channel->receive(got, batch.deadline() - clock->now());
      for (const Change& c : got) batch.add(c);
      got.clear();
    }
    // Reached with nothing in hand after a bare wake, or after a close with an empty queue; in the
    // second case the loop condition then ends the thread.
    if (batch.empty()) continue;
    // Changes queued while the burst came due belong to it: take them without waiting.
    if (open) {
      open = channel->receive(got, std::chrono::nanoseconds(0));
      for (const Change& c : got) batch.add(c);
      got.clear();
    }
    std::vector<std::string> paths = batch.take();
    // A failing emit or index hand-off must not end the watch.
    try {
      if (emit) emit(std::string(ipc::events::kFsChanged.name), "null");
    } catch (...) {
    }
    try {
      if (on_batch) on_batch(projectPath, paths);
    } catch (...) {
    }
  }
}

bool is_skipped_component(std::string_view name) {
  for (const char* s : kSkipped) {
    if (name == s) return true;
  }
  return false;
}

void forward_watch_event(const WatchEvent& event, const std::string& root, ChangeChannel& channel, TimePoint now) {
  if (event.error) return;
  for (const std::string& path : event.paths) {
    std::string_view rel = path;
    // The character after the prefix must be a slash, or root "/a/app" would also match
    // "/a/app2/x". Root "/" is the exception, as its own slash is already the separator. Only the
    // check uses the shortened path; the channel gets the full one.
    if (rel.size() >= root.size() && rel.compare(0, root.size(), root) == 0 &&
        (rel.size() == root.size() || rel[root.size()] == '/' || root == "/")) {
      rel.remove_prefix(root.size());
    }
    if (path_has_skipped_component(rel)) continue;
    channel.send(Change{path, now});
  }
}

// The live watch: the system watcher feeding the channel and the batching thread reading it.
class ActiveWatch {
 public:
  ActiveWatch(std::shared_ptr<ChangeChannel> channel, std::unique_ptr<platform::FileWatch> watcher, std::thread batcher)
      : channel_(std::move(channel)), watcher_(std::move(watcher)), batcher_(std::move(batcher)) {}

  // Stops the watcher first so nothing more is sent, then lets the batching thread deliver the
  // burst in hand and end.
  ~ActiveWatch() {
    watcher_.reset();
    channel_->close();
    if (batcher_.joinable()) batcher_.join();
  }

 private:
  std::shared_ptr<ChangeChannel> channel_;
  std::unique_ptr<platform::FileWatch> watcher_;
  std::thread batcher_;
};

WatchState::WatchState() = default;
WatchState::~WatchState() = default;

void WatchState::replace(std::unique_ptr<ActiveWatch> next) {
  // Declared outside the locked block so that the old watch is destroyed after unlocking. Its
  // destructor joins the batching thread, and a callback there that calls `watching()` would
  // otherwise deadlock on `mu_`.
  std::unique_ptr<ActiveWatch> old;
  {
    std::lock_guard<std::mutex> lock(mu_);
    old = std::move(active_);
    active_ = std::move(next);
  }
}

bool WatchState::watching() const {
  std::lock_guard<std::mutex> lock(mu_);
  return active_ != nullptr;
}

core::Status fs_watch(WatchState& state, const std::string& projectPath, EmitFn emit, WatchOptions options) {
  std::shared_ptr<core::MonotonicClock> clock = options.clock ? options.clock : core::MonotonicClock::system();
  auto channel = std::make_shared<ChangeChannel>();
  std::string root = projectPath;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  core::Result<std::unique_ptr<platform::FileWatch>> watcher = platform::services().file_watcher().watch(
      root, [](std::string_view name) { return is_skipped_component(name); },
      [channel, clock, root](const WatchEvent& event) { forward_watch_event(event, root, *channel, clock->now()); });
  QUELT_RETURN_IF_ERROR(watcher);
  // The watcher is already running here; changes it sends before this thread starts wait in the
  // channel. If the thread cannot be started, returning destroys the new watcher and `state` is
  // left untouched.
  core::Result<std::thread> batcher =
      core::spawn_named("quelt-fs-batch", [channel, clock, projectPath, emit = std::move(emit),
                                           on_batch = std::move(options.on_batch)]() mutable {
        run_index_watcher(channel, clock, projectPath, std::move(emit), std::move(on_batch));
      });
  QUELT_RETURN_IF_ERROR(batcher);
  state.replace(std::make_unique<ActiveWatch>(channel, std::move(*watcher), std::move(*batcher)));
  return {};
}

}  // namespace quelt_lib::watch
