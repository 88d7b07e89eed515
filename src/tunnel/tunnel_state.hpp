// The tunnel link's shared state. Each member is shared on its own, so that a link thread or a
// stream worker keeps what it needs after a restart; a new generation stops the older ones.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quelt_lib::tunnel {

// The subdomains of the relay's last "tunnel-registered" answer, replaced and read whole.
struct SubdomainList {
  std::mutex mu;
  std::vector<std::string> value;
};

struct TunnelState {
  // Grows only; a link, its sessions and its workers run while it holds the value they began with.
  std::shared_ptr<std::atomic<uint64_t>> generation = std::make_shared<std::atomic<uint64_t>>(0);
  // The relay accepted the running link's registration.
  std::shared_ptr<std::atomic<bool>> online = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<SubdomainList> active = std::make_shared<SubdomainList>();
  std::shared_ptr<SubdomainList> conflicts = std::make_shared<SubdomainList>();
  // Serialises advancing the generation with starting the link, so that two restarts at once
  // never start two links of one generation. Recursive: a restart's start takes it again.
  std::recursive_mutex restartMu;
};

}  // namespace quelt_lib::tunnel
