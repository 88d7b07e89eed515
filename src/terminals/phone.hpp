// The terminal side of the phone gateway: viewer counts (while a phone views a tab it decides the
// size), the output tail replayed on attach, live-output subscriptions, and phone input.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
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

// {"data": base64, "tabId", "type": "data"} as compact JSON.
std::string mobile_data_frame(const std::string& tabId, std::string_view bytes);
// The same frame of the tab's output tail, as mobile_data_frame(tabId, pty_tail_snapshot(...))
// without the copy; empty when there is no tail.
std::string pty_tail_frame(AppState& app, const std::string& tabId);

// The receiving end of one subscription; dropping it tells the reader that the phone is gone.
class SubscriberReceiver {
 public:
  explicit SubscriberReceiver(std::shared_ptr<pty::Channel<std::string>> channel) : channel_(std::move(channel)) {}
  SubscriberReceiver(SubscriberReceiver&&) noexcept = default;
  SubscriberReceiver& operator=(SubscriberReceiver&&) noexcept = default;
  ~SubscriberReceiver() {
    if (channel_) channel_->close_receiver();
  }
  // Without waiting (Timeout: nothing yet), or until the deadline.
  pty::Received try_receive(std::string& out) { return channel_->try_receive(out); }
  pty::Received receive(std::string& out, std::chrono::steady_clock::time_point deadline) {
    return channel_->receive(out, deadline);
  }

 private:
  std::shared_ptr<pty::Channel<std::string>> channel_;
};

struct PhoneSubscription {
  uint64_t id = 0;  // from the generation counter, so never equal to a ptyGen
  SubscriberReceiver receiver;
};

PhoneSubscription pty_attach_subscriber(AppState& app, const std::string& tabId);
void pty_detach_subscriber(AppState& app, const std::string& tabId, uint64_t id);

// The Ctrl-C rule for phone input: exactly the byte 0x03 cancels the pending continuation.
void cancel_continuation_on_ctrl_c(const std::string& tabId, std::string_view bytes);

// Typed input from a phone: into any incarnation of the tab; failures and a missing tab ignored.
void pty_write_raw(AppState& app, const std::string& tabId, std::string_view bytes);

}  // namespace quelt_lib::terminals
