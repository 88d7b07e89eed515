// The tunnel link's shared state. A new link generation makes the running link stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace quelt_lib::tunnel {

struct TunnelState {
  std::shared_ptr<std::atomic<uint64_t>> generation = std::make_shared<std::atomic<uint64_t>>(0);
  std::mutex mu;
  bool online = false;
  std::set<std::string> activeSubdomains;
  std::set<std::string> conflictingSubdomains;
};

}  // namespace quelt_lib::tunnel
