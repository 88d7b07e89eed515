#include "state/app_state.hpp"

namespace quelt_lib {

void OutputTail::append(std::string_view bytes) {
  if (bytes.size() >= kCapacity) {
    bytes_.assign(bytes.end() - kCapacity, bytes.end());
    return;
  }
  const size_t overflow = bytes_.size() + bytes.size();
  if (overflow > kCapacity) bytes_.erase(bytes_.begin(), bytes_.begin() + (overflow - kCapacity));
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

std::string OutputTail::snapshot() const { return std::string(bytes_.begin(), bytes_.end()); }

AppState::AppState(Config loaded)
    : sessions(std::make_shared<Locked<SessionTable>>()),
      phoneSubscribers(std::make_shared<Locked<SubscriberTable>>()),
      outputTails(std::make_shared<Locked<TailTable>>()),
      endedGenerations(std::make_shared<Locked<EndedSet>>()),
      phoneViewers(std::make_shared<Locked<ViewerTable>>()) {
  config.value = std::move(loaded);
  hookPort = config.value.settings.hookPort;
}

}  // namespace quelt_lib
