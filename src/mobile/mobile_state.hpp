// The phone gateway's shared state. Moving a generation on tells the loops of the older
// configuration to stop: the gateway watches one counter, the relay threads the other.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace quelt_lib::mobile {

using Generation = std::shared_ptr<std::atomic<uint64_t>>;

struct MobileState {
  Generation gatewayGeneration = std::make_shared<std::atomic<uint64_t>>(0);
  Generation relayGeneration = std::make_shared<std::atomic<uint64_t>>(0);
  std::atomic<bool> relayOnline{false};
};

}  // namespace quelt_lib::mobile
