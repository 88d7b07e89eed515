// The terminal side of the phone gateway: viewer counts (while a phone views a tab it decides the
// size), the output tail replayed on attach, live-output subscriptions, and phone input.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/channel.hpp"

namespace quelt_lib {
struct AppState;
}

namespace quelt_lib::terminals {

void pty_mark_viewer(AppState& app, const std::string& tabId);
// The last viewer's release removes the entry and emits `mobile-inbound` {"kind":"refit","tabId"}.
void pty_release_viewer(AppState& app, const std::string& tabId);

// A copy of the tab's output tail, oldest byte first; empty when there is none.
std::string pty_tail_snapshot(AppState& app, const std::string& tabId);

// The size of the tab's output tail; 0 when there is none.
size_t pty_tail_size(AppState& app, const std::string& tabId);
// Hands `read` the tab's output tail in place, its older and newer halves, under the tails' lock:
// the terminal's reader waits meanwhile, so `read` copies or encodes and nothing else. False (and
// `read` not called) when there is no tail.
bool pty_read_tail(AppState& app, const std::string& tabId,
                   const std::function<void(std::string_view older, std::string_view newer)>& read);

// What one phone has not taken yet of a tab's output, bounded in bytes so that a phone on a slow
// link costs the desktop at most that much: past the bound the backlog is dropped and marked, and
// the phone is given the tab's tail anew (pty_catch_up_tail) before the output that follows.
class PhoneBacklog {
 public:
  explicit PhoneBacklog(size_t limit) : limit_(limit) {}
  // False when the receiver has gone.
  bool send(std::string_view chunk);
  // No more output will come; the receiver sees Closed once the backlog is drained.
  void close_sender();
  // The receiver has gone: what waits is dropped and later sends fail.
  void close_receiver();
  // Without waiting (Timeout: nothing yet), or until the deadline.
  pty::Received try_receive(std::string& out);
  pty::Received receive(std::string& out, std::chrono::steady_clock::time_point deadline);
  // Whether the backlog overflowed since the last take_overrun (which clears the mark).
  bool overrun() const;
  bool take_overrun();
  // Called from the sender's thread when output arrives at an empty backlog (or it overruns), so
  // that a receiver waiting on something else (its socket) takes it at once. Cleared when the
  // receiver goes.
  void set_wake(std::function<void()> wake);

 private:
  const size_t limit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> items_;
  size_t bytes_ = 0;
  bool overrun_ = false;
  bool senderClosed_ = false;
  bool receiverClosed_ = false;
  std::function<void()> wake_;
};

// A phone's pending output past this many bytes is dropped for the tail anew.
inline constexpr size_t kPhoneBacklogBytes = size_t{4} << 20;

// The receiving end of one subscription; dropping it tells the reader that the phone is gone.
class SubscriberReceiver {
 public:
  explicit SubscriberReceiver(std::shared_ptr<PhoneBacklog> backlog) : backlog_(std::move(backlog)) {}
  SubscriberReceiver(SubscriberReceiver&&) noexcept = default;
  SubscriberReceiver& operator=(SubscriberReceiver&&) noexcept = default;
  ~SubscriberReceiver() {
    if (backlog_) backlog_->close_receiver();
  }
  // Without waiting (Timeout: nothing yet), or until the deadline.
  pty::Received try_receive(std::string& out) { return backlog_->try_receive(out); }
  pty::Received receive(std::string& out, std::chrono::steady_clock::time_point deadline) {
    return backlog_->receive(out, deadline);
  }
  PhoneBacklog& backlog() { return *backlog_; }

 private:
  std::shared_ptr<PhoneBacklog> backlog_;
};

struct PhoneSubscription {
  uint64_t id = 0;  // from the generation counter, so never equal to a ptyGen
  SubscriberReceiver receiver;
};

PhoneSubscription pty_attach_subscriber(AppState& app, const std::string& tabId,
                                        size_t backlogLimit = kPhoneBacklogBytes);
// After the subscription's backlog overflowed: the tab's tail as it stands, taken in one step with
// the backlog's restart, so that the output after it is exactly what the backlog holds next
// (from the first line break when there is one, so it starts on a whole line). None when the
// backlog kept up or the tab has no tail.
std::optional<std::string> pty_catch_up_tail(AppState& app, const std::string& tabId, SubscriberReceiver& receiver);
void pty_detach_subscriber(AppState& app, const std::string& tabId, uint64_t id);

// Typed input from a phone: into any incarnation of the tab; failures and a missing tab ignored.
void pty_write_raw(AppState& app, const std::string& tabId, std::string_view bytes);

}  // namespace quelt_lib::terminals
