/*
 * Wall-clock milliseconds, plus the system and the hand-moved implementations of the monotonic
 * clock.
 */
#include "core/clock.hpp"

namespace quelt_lib::core {

uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
  // time.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

namespace {
class SystemClock final : public MonotonicClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
};
}  // namespace

std::shared_ptr<MonotonicClock> MonotonicClock::system() {
  // One shared instance, built on first use; initialization of a local static is thread-safe.
  static const std::shared_ptr<MonotonicClock> clock = std::make_shared<SystemClock>();
  return clock;
}

// Starts at a fixed point so tests read the same times on every run.
ManualClock::time_point ManualClock::now() const {
  return time_point{} + std::chrono::nanoseconds(offset_ns_.load(std::memory_order_acquire));
}

void ManualClock::advance(std::chrono::nanoseconds d) {
  offset_ns_.fetch_add(d.count(), std::memory_order_acq_rel);
}

}  // namespace quelt_lib::core
