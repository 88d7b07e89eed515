// Clocks: wall milliseconds, and a monotonic clock that tests can replace.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace quelt_lib::core {

uint64_t now_ms();  // wall clock, milliseconds since the Unix epoch (0 before 1970)

class MonotonicClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~MonotonicClock() = default;
  virtual time_point now() const = 0;
  static std::shared_ptr<MonotonicClock> system();
};

// A clock that moves only when told; for tests of timing rules. Safe to read from other threads.
class ManualClock : public MonotonicClock {
 public:
  time_point now() const override;
  void advance(std::chrono::nanoseconds d);
 private:
  std::atomic<int64_t> offset_ns_{0};
};

}  // namespace quelt_lib::core
