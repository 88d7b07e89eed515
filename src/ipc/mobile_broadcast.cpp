#include "ipc/mobile_broadcast.hpp"

#include "core/replaceable.hpp"

namespace quelt_lib::mobile {

namespace {

using Send = std::function<void(const std::string&)>;

// Never destroyed: emissions may still run on detached threads while the process exits.
core::Replaceable<Send>& sender() {
  static auto* s = new core::Replaceable<Send>;
  return *s;
}

}  // namespace

void broadcast_to_mobile(const std::string& frame) {
  if (auto send = sender().get(); send && *send) (*send)(frame);
}

void set_mobile_broadcast(Send send) { sender().set(std::move(send)); }

}  // namespace quelt_lib::mobile
