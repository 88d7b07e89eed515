// AppState: the configuration behind its lock, the table of running terminals and the four
// smaller per-tab tables of the terminals and the phone gateway, and the pending open request.
//
// Lock order: `sessions` is the outer lock. Code that ends sessions takes `endedGenerations`
// while it holds `sessions`; the exit waiter takes `phoneSubscribers`, `outputTails` and
// `phoneViewers` one after another while it holds `sessions`. Nothing takes `sessions` while it
// holds one of the other four.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/config.hpp"

namespace quelt_lib {

// The window's DevTools endpoint is chosen among these at start; no tunnel may map them.
inline constexpr uint16_t kDevtoolsFirstPort = 49813;
inline constexpr uint16_t kDevtoolsLastPort = 49824;

// The terminal sessions belong to the pty module; the table only holds them.
namespace pty {
struct PtySession;
}

// A value with its own lock. The tables sit behind shared handles so that a terminal's threads
// and every phone connection can keep their own handle.
template <class T>
struct Locked {
  std::mutex mu;
  T value;
};
template <class T>
using SharedLocked = std::shared_ptr<Locked<T>>;

// One phone receiving a tab's output: its subscriber id and the sending end to its connection.
struct PhoneSubscriber {
  uint64_t id = 0;
  std::function<bool(std::string_view chunk)> send;  // false: the receiving connection is gone
};

// The retained tail of a tab's output: at most kCapacity bytes, the oldest dropped first. It
// takes every byte a terminal prints, so once full it is a ring written with block copies.
class OutputTail {
 public:
  static constexpr size_t kCapacity = 262144;
  void append(std::string_view bytes);
  std::string snapshot() const;
  // The tail in place, oldest part first: what snapshot() copies, for a reader under the lock.
  std::pair<std::string_view, std::string_view> segments() const;
  size_t size() const { return bytes_.size(); }
  // The newest bytes that the batcher still holds, not yet sent to the page: a page that
  // reattaches takes the tail without them, since their event is still to come.
  void set_held(size_t held) { held_ = held; }
  std::string snapshot_sent() const;

 private:
  std::vector<char> bytes_;  // oldest first until full; then the oldest byte is at `start_`
  size_t start_ = 0;
  size_t held_ = 0;
};

// The open-project request that the front end has not taken yet.
struct OpenRequest {
  std::string path;  // the normalised project path, as stored in `projects`
  bool isNew = false;
};

using SessionTable = std::unordered_map<std::string, std::shared_ptr<pty::PtySession>>;
using SubscriberTable = std::unordered_map<std::string, std::vector<PhoneSubscriber>>;
using TailTable = std::unordered_map<std::string, OutputTail>;
using EndedSet = std::set<std::pair<std::string, uint64_t>>;  // (tab id, ptyGen)
using ViewerTable = std::unordered_map<std::string, uint32_t>;

struct AppState {
  explicit AppState(Config loaded);

  SharedLocked<SessionTable> sessions;
  SharedLocked<SubscriberTable> phoneSubscribers;
  SharedLocked<TailTable> outputTails;
  SharedLocked<EndedSet> endedGenerations;
  SharedLocked<ViewerTable> phoneViewers;
  Locked<Config> config;
  Locked<std::optional<OpenRequest>> pendingOpen;
  // The port that terminals, hook entries and the MCP pool name: `hookPort` as loaded at start,
  // then the port the hook server really listens on. A changed setting takes effect at the next
  // start, when the server binds it; naming it sooner would send agents where nobody listens.
  std::atomic<uint16_t> hookPort{0};
};

}  // namespace quelt_lib
