/*
 * Keeps the last bytes of a terminal's output and sets up the shared application state. The buffer
 * first grows to full size; after that `start_` marks both the oldest byte and the next place to
 * write. OutputTail takes no lock itself, so callers must hold the one around its table.
 */
#include "state/app_state.hpp"

#include <algorithm>
#include <cstring>

namespace quelt_lib {

void OutputTail::append(std::string_view bytes) {
  if (bytes.size() >= kCapacity) {
    bytes_.assign(bytes.end() - kCapacity, bytes.end());
    start_ = 0;
    return;
  }
  if (bytes_.size() < kCapacity) {
    const size_t fill = std::min(bytes.size(), kCapacity - bytes_.size());
    if (bytes_.size() + fill > bytes_.capacity()) {
      // Doubling is capped at kCapacity, so the buffer does not reserve more than the ring needs.
      bytes_.reserve(std::min(kCapacity, std::max(bytes_.capacity() * 2, bytes_.size() + fill)));
    }
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.begin() + fill);
    bytes.remove_prefix(fill);
  }
  while (!bytes.empty()) {
    // With 10 bytes to store and `start_` 4 short of the end, 4 go there, `start_` wraps to 0 and
    // 6 follow at the front.
    const size_t n = std::min(bytes.size(), kCapacity - start_);
    std::memcpy(bytes_.data() + start_, bytes.data(), n);
    start_ = (start_ + n) % kCapacity;
    bytes.remove_prefix(n);
  }
}

std::pair<std::string_view, std::string_view> OutputTail::segments() const {
  return {std::string_view(bytes_.data() + start_, bytes_.size() - start_), std::string_view(bytes_.data(), start_)};
}

std::string OutputTail::snapshot() const {
  const auto [older, newer] = segments();
  std::string out;
  out.reserve(bytes_.size());
  out.append(older).append(newer);
  return out;
}

std::string OutputTail::snapshot_sent() const {
  std::string out = snapshot();
  // The clamp keeps the unsigned subtraction from wrapping when held_ exceeds the tail.
  out.resize(out.size() - std::min(held_, out.size()));
  return out;
}

AppState::AppState(Config loaded)
    : sessions(std::make_shared<Locked<SessionTable>>()),
      phoneSubscribers(std::make_shared<Locked<SubscriberTable>>()),
      outputTails(std::make_shared<Locked<TailTable>>()),
      endedGenerations(std::make_shared<Locked<EndedSet>>()),
      phoneViewers(std::make_shared<Locked<ViewerTable>>()) {
  config.value = std::move(loaded);
  // Read from config.value, since `loaded` has been moved from.
  hookPort = config.value.settings.hookPort;
}

}  // namespace quelt_lib
