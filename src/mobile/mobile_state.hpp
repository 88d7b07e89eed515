// The phone gateway's shared state. Moving a generation on tells the loops of the older
// configuration to stop: the LAN listener and its sessions watch one counter, the relay threads
// the other. Each member is its own shared object, so a thread keeps what it was given whatever the
// settings do meanwhile; each map sits behind its own mutex, held for one insert, removal or copy.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quelt_lib::mobile {

using Generation = std::shared_ptr<std::atomic<uint64_t>>;

// One terminal tab as the desktop front end publishes it.
struct MobileSessionMeta {
  std::string tabId, sessionId, projectPath, title, status, model, worktreePath, worktreeBranch;
};

// One prompt waiting in a tab's queue; `sendAt` in wall-clock milliseconds.
struct MobileQueueItem {
  std::string text;
  std::optional<uint64_t> sendAt;
};

using MobileQueues = std::map<std::string, std::vector<MobileQueueItem>>;

enum class OutboundKind { Text, Binary };

struct OutboundMessage {
  OutboundKind kind = OutboundKind::Text;
  std::string data;
};

// A connection's outbound channel: unbounded, first in first out, many senders, one receiver (the
// connection's loop, the only writer of its socket). Sends never block; once the receiver has
// gone they fail and the frame is dropped.
class Outbound {
 public:
  bool send(OutboundMessage message) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    queuedBytes_ += message.data.size();
    items_.push_back(std::move(message));
    // Under the lock: close() clears it, so no wake reaches a receiver that has gone.
    if (wake_) wake_();
    return true;
  }
  // Called on every send, from the sender's thread: the receiver's wait ends at once rather than
  // at its read limit.
  void set_wake(std::function<void()> wake) {
    std::lock_guard lock(mu_);
    wake_ = std::move(wake);
  }
  bool send_text(std::string frame) { return send({OutboundKind::Text, std::move(frame)}); }
  // Wakes the receiver as a send would, with nothing queued: output that waits elsewhere for it.
  void wake() {
    std::lock_guard lock(mu_);
    if (wake_) wake_();
  }

  // Everything waiting, oldest first.
  std::deque<OutboundMessage> take_all() {
    std::deque<OutboundMessage> taken;
    {
      std::lock_guard lock(mu_);
      taken = std::exchange(items_, {});
      queuedBytes_ = 0;
    }
    drained_.notify_all();
    return taken;
  }
  // For a sender that paces itself (a download): waits while more than `limit` bytes wait, until the
  // receiver has gone (false then). The receiver drains on every pass or closes when it ends.
  bool wait_at_most(size_t limit) {
    std::unique_lock lock(mu_);
    drained_.wait(lock, [&] { return closed_ || queuedBytes_ <= limit; });
    return !closed_;
  }
  // Puts taken messages back in front of any that came meanwhile, in their order.
  void put_back(std::deque<OutboundMessage> front) {
    std::lock_guard lock(mu_);
    if (closed_) return;
    for (auto it = items_.begin(); it != items_.end(); ++it) front.push_back(std::move(*it));
    items_ = std::move(front);
    queuedBytes_ = 0;
    for (const OutboundMessage& m : items_) queuedBytes_ += m.data.size();
  }
  // The receiver has gone: what waits is dropped, later sends fail.
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      wake_ = nullptr;
      items_.clear();
      queuedBytes_ = 0;
    }
    drained_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable drained_;
  std::deque<OutboundMessage> items_;
  std::function<void()> wake_;
  size_t queuedBytes_ = 0;
  bool closed_ = false;
};

using OutboundSender = std::shared_ptr<Outbound>;

template <class T>
struct Guarded {
  std::mutex mu;
  T value;
};

struct MobileState {
  Generation gatewayGen = std::make_shared<std::atomic<uint64_t>>(0);
  Generation relayGen = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> hostOnline = std::make_shared<std::atomic<bool>>(false);
  // How the host link's last attempt failed, for the settings page; cleared when it registers.
  std::shared_ptr<Guarded<std::string>> relayError = std::make_shared<Guarded<std::string>>();
  std::shared_ptr<Guarded<std::vector<MobileSessionMeta>>> sessions =
      std::make_shared<Guarded<std::vector<MobileSessionMeta>>>();
  std::shared_ptr<Guarded<MobileQueues>> queues = std::make_shared<Guarded<MobileQueues>>();
  // Phones past their hello, LAN and relay: connection id to outbound channel.
  std::shared_ptr<Guarded<std::map<uint64_t, OutboundSender>>> clients =
      std::make_shared<Guarded<std::map<uint64_t, OutboundSender>>>();
  std::shared_ptr<Guarded<std::map<std::string, OutboundSender>>> videoLinks =
      std::make_shared<Guarded<std::map<std::string, OutboundSender>>>();
};

// The process-wide connection id counter of LAN and relay sessions: 1, 2, 3 …
uint64_t next_connection_id();

}  // namespace quelt_lib::mobile
