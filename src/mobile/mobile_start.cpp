#include "mobile/mobile_start.hpp"

#include "platform/platform.hpp"

namespace quelt_lib::mobile {

// The gateway's listener and the relay client come with the phone gateway; until then a start has
// nothing to run, and the generations of MobileState already stop whatever a later start begins.
void start_mobile_gateway(platform::App&) {}

void start_mobile_relay(platform::App&) {}

}  // namespace quelt_lib::mobile
