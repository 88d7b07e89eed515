// When a desktop notification was last shown for each session key and kind, so that repeated
// hook events do not flood the desktop. Monotonic time: sleep does not count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/clock.hpp"

namespace quelt_lib::hooks {

// Which desktop notification a change of a session's state calls for.
enum class NotifyKind : uint8_t { Waiting = 0, Done = 1, Error = 2, None = 255 };

struct CooldownKey {
  std::string key;
  NotifyKind kind;
  bool operator==(const CooldownKey&) const = default;
};

struct CooldownKeyHash {
  size_t operator()(const CooldownKey& k) const {
    return std::hash<std::string>()(k.key) * 31 + static_cast<size_t>(k.kind);
  }
};

struct NotifyCooldowns {
  explicit NotifyCooldowns(std::shared_ptr<core::MonotonicClock> clock = core::MonotonicClock::system())
      : clock(std::move(clock)) {}

  std::shared_ptr<core::MonotonicClock> clock;
  std::mutex mu;
  std::unordered_map<CooldownKey, core::MonotonicClock::time_point, CooldownKeyHash> lastShown;
};

}  // namespace quelt_lib::hooks
