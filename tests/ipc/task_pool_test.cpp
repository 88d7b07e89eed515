#include "ipc/task_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace quelt_lib {
namespace {

// A hung task must fail the test rather than hang it.
constexpr auto kSafetyLimit = std::chrono::seconds(60);

TEST(Runtime, ShutdownRunsEveryQueuedTaskFirst) {
  std::atomic<int> ran{0};
  for (int i = 0; i < 200; ++i) spawn_task([&ran] { ++ran; });
  shutdown_task_pool();
  EXPECT_EQ(ran.load(), 200);
}

TEST(Runtime, RunsAtLeastFourTasksAtOnce) {
  // Each task waits until all four have started: with fewer workers they would never meet.
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  std::atomic<int> met{0};
  for (int i = 0; i < 4; ++i) {
    spawn_task([&] {
      std::unique_lock<std::mutex> lock(mu);
      ++started;
      cv.notify_all();
      if (cv.wait_for(lock, kSafetyLimit, [&] { return started == 4; })) ++met;
    });
  }
  shutdown_task_pool();
  EXPECT_EQ(met.load(), 4);
}

TEST(Runtime, ATaskThatThrowsLeavesThePoolWorking) {
  std::atomic<bool> after{false};
  spawn_task([] { throw std::runtime_error("task failed"); });
  spawn_task([] { throw 1; });
  spawn_task([&after] { after = true; });
  shutdown_task_pool();
  EXPECT_TRUE(after.load());
}

TEST(Runtime, SpawnAfterShutdownStartsAFreshPool) {
  shutdown_task_pool();
  shutdown_task_pool();  // nothing to stop
  std::atomic<bool> ran{false};
  spawn_task([&ran] { ran = true; });
  shutdown_task_pool();
  EXPECT_TRUE(ran.load());
}

TEST(Runtime, TasksMaySpawnTasksWhileTheQueueDrains) {
  std::atomic<int> ran{0};
  spawn_task([&ran] {
    ++ran;
    spawn_task([&ran] { ++ran; });
  });
  shutdown_task_pool();
  // The inner task went to the pool being drained, or to a new one if the drain had passed.
  shutdown_task_pool();
  EXPECT_EQ(ran.load(), 2);
}

}  // namespace
}  // namespace quelt_lib
