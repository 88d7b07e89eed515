#include "app/runtime.hpp"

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
  for (int i = 0; i < 200; ++i) spawn([&ran] { ++ran; });
  shutdown_runtime();
  EXPECT_EQ(ran.load(), 200);
}

TEST(Runtime, RunsAtLeastFourTasksAtOnce) {
  // Each task waits until all four have started: with fewer workers they would never meet.
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  std::atomic<int> met{0};
  for (int i = 0; i < 4; ++i) {
    spawn([&] {
      std::unique_lock<std::mutex> lock(mu);
      ++started;
      cv.notify_all();
      if (cv.wait_for(lock, kSafetyLimit, [&] { return started == 4; })) ++met;
    });
  }
  shutdown_runtime();
  EXPECT_EQ(met.load(), 4);
}

TEST(Runtime, ATaskThatThrowsLeavesThePoolWorking) {
  std::atomic<bool> after{false};
  spawn([] { throw std::runtime_error("task failed"); });
  spawn([] { throw 1; });
  spawn([&after] { after = true; });
  shutdown_runtime();
  EXPECT_TRUE(after.load());
}

TEST(Runtime, SpawnAfterShutdownStartsAFreshPool) {
  shutdown_runtime();
  shutdown_runtime();  // nothing to stop
  std::atomic<bool> ran{false};
  spawn([&ran] { ran = true; });
  shutdown_runtime();
  EXPECT_TRUE(ran.load());
}

TEST(Runtime, TasksMaySpawnTasksWhileTheQueueDrains) {
  std::atomic<int> ran{0};
  spawn([&ran] {
    ++ran;
    spawn([&ran] { ++ran; });
  });
  shutdown_runtime();
  // The inner task went to the pool being drained, or to a new one if the drain had passed.
  shutdown_runtime();
  EXPECT_EQ(ran.load(), 2);
}

}  // namespace
}  // namespace quelt_lib
