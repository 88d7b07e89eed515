// Frames that go to every connected phone. The gateway installs its sender when it runs; until
// then (and with no phone connected) a frame goes nowhere.
#pragma once

#include <functional>
#include <string>

namespace quelt_lib::mobile {

void broadcast_to_mobile(const std::string& frame);

// Replaces the sender; safe while frames are being sent.
void set_mobile_broadcast(std::function<void(const std::string& frame)> send);

}  // namespace quelt_lib::mobile
