// The ports the phone gateway and the image service bound, published by each once it listens.
// Each keeps its port until it starts again, whatever the settings say meanwhile, so the tunnels
// read these as well as the settings and never publish them.
#pragma once

#include <atomic>
#include <cstdint>

namespace quelt_lib {

struct BoundServicePorts {
  std::atomic<uint16_t> mobile{0};  // 0: not bound yet
  std::atomic<uint16_t> imagen{0};
};

// One per process, as the services are.
inline BoundServicePorts& bound_service_ports() {
  static BoundServicePorts ports;
  return ports;
}

}  // namespace quelt_lib
