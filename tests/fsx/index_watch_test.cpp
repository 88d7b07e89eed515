// A watched project's bursts reaching the indexer: one event and one update per burst, the paths
// once each, and no update while indexing is switched off.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "config/config.hpp"
#include "index/index_commands.hpp"
#include "index/index_state.hpp"
#include "state/app_state.hpp"
#include "watch/watch.hpp"

namespace quelt_lib {
namespace {

using namespace std::chrono_literals;

// Time moves only through advance(), so the quiet period is measured without real waiting. The
// counter is atomic because the test thread advances it while the watcher thread holds the same
// clock.
class TestClock : public core::MonotonicClock {
 public:
  time_point now() const override { return time_point{} + std::chrono::nanoseconds(ns_.load()); }
  void advance(std::chrono::nanoseconds d) { ns_ += d.count(); }

 private:
  std::atomic<int64_t> ns_{0};
};

TEST(IndexWatch, OneUpdatePerBurstWhileIndexingIsOn) {
  Config config = default_config();
  config.settings.indexEnabled = true;
  AppState app(config);
  index::JobChannel channel = index::make_job_channel();
  index::IndexState state(channel.sender, std::make_shared<index::StatusTable>());
  auto clock = std::make_shared<TestClock>();
  auto changes = std::make_shared<watch::ChangeChannel>();
  std::mutex mu;
  std::condition_variable cv;
  int events = 0;
  std::thread loop([&] {
    watch::run_index_watcher(
        changes, clock, "/proj",
        [&](std::string name, std::string json) {
          std::lock_guard<std::mutex> lock(mu);
          // Counted under mu because wait_events reads the total under that lock from the test
          // thread.
          if (name == "fs-changed" && json == "null") ++events;
          cv.notify_all();
        },
        [&](const std::string& project, const std::vector<std::string>& paths) {
          index::queue_watched_paths(app, state, project, paths);
        });
  });
  auto wait_events = [&](int n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, 10s, [&] { return events >= n; });
  };

  // One save touching a file five times within 100 ms.
  for (int i = 0; i < 5; ++i) {
    // The five changes are stamped 0, 20, 40, 60 and 80 ms, and the clock stands at 100 ms after
    // the loop.
    changes->send({"/proj/a.ts", clock->now()});
    clock->advance(20ms);
  }
  clock->advance(479ms);  // 499 ms after the last change
  // advance() only adds to a counter and notifies nobody, so the watcher has to be woken to look
  // at the clock again.
  changes->wake();
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(events, 0) << "not before 500 ms of quiet";
  }
  // The clock goes from 579 to 580 ms, exactly 500 after the last change at 80, so the limit
  // itself counts as quiet.
  clock->advance(1ms);
  changes->wake();
  ASSERT_TRUE(wait_events(1));
  std::optional<index::IndexJob> job = channel.receiver.recv();  // queued right after the event
  ASSERT_TRUE(job);
  auto* update = std::get_if<index::UpdatePaths>(&*job);
  ASSERT_NE(update, nullptr);
  EXPECT_EQ(update->project, "/proj");
  EXPECT_EQ(update->paths, std::vector<std::string>{"/proj/a.ts"});

  {
    std::lock_guard<std::mutex> lock(app.config.mu);
    app.config.value.settings.indexEnabled = false;
  }
  changes->send({"/proj/b.ts", clock->now()});
  clock->advance(500ms);
  changes->wake();
  ASSERT_TRUE(wait_events(2));
  changes->close();
  // The update callback comes after the event, so an empty queue proves something only once the
  // watcher thread has ended.
  loop.join();
  EXPECT_FALSE(channel.receiver.try_recv()) << "the event still goes out, the job does not";
}

}  // namespace
}  // namespace quelt_lib
