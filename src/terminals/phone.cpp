/*
 * Connects phones to the terminal tabs: who is viewing, what was printed before, what is printed
 * now, and what the phone types. Live output goes from the subscriber's send function into a
 * PhoneBacklog, and the phone's side takes it out through a SubscriberReceiver; either end can
 * close it. When a backlog overflows, its content is dropped and the receiver must call
 * pty_catch_up_tail to go on from the tab's tail. The viewers, tails, subscribers and sessions
 * have separate locks.
 */
#include "terminals/phone.hpp"

#include <utility>

#include "state/app_state.hpp"
#include "core/json.hpp"
#include "terminals/pty_control.hpp"
#include "pty/pty_session.hpp"
#include "ipc/ui_events.hpp"

namespace quelt_lib::terminals {

namespace {

// Held by every copy of a subscriber's send function; the last copy's end closes the backlog,
// which is how the phone learns that the tab's output has ended.
struct SenderEnd {
  std::shared_ptr<PhoneBacklog> backlog;
  ~SenderEnd() { backlog->close_sender(); }
};

}  // namespace

// The first viewer creates the entry at zero and raises it to one; from then on pty_resize ignores
// the desktop's size.
void pty_mark_viewer(AppState& app, const std::string& tabId) {
  std::lock_guard lock(app.phoneViewers->mu);
  app.phoneViewers->value[tabId] += 1;
}

void pty_release_viewer(AppState& app, const std::string& tabId) {
  bool removed = false;
  {
    std::lock_guard lock(app.phoneViewers->mu);
    auto it = app.phoneViewers->value.find(tabId);
    if (it == app.phoneViewers->value.end()) return;
    // The entry goes instead of staying at zero, because pty_resize asks only whether the tab is
    // present.
    if (it->second <= 1) {
      app.phoneViewers->value.erase(it);
      removed = true;
    } else {
      it->second -= 1;
    }
  }
  // Emitted after the lock is released, so handling the event cannot block on the viewer table.
  if (removed) {
    core::json::ordered_json payload;
    payload["kind"] = "refit";
    payload["tabId"] = tabId;
    ipc::emit_ui_event(ipc::events::kMobileInbound, payload);
  }
}

std::string pty_tail_snapshot(AppState& app, const std::string& tabId) {
  std::lock_guard lock(app.outputTails->mu);
  auto it = app.outputTails->value.find(tabId);
  return it == app.outputTails->value.end() ? std::string() : it->second.snapshot();
}

size_t pty_tail_size(AppState& app, const std::string& tabId) {
  std::lock_guard lock(app.outputTails->mu);
  auto it = app.outputTails->value.find(tabId);
  return it == app.outputTails->value.end() ? 0 : it->second.size();
}

bool pty_read_tail(AppState& app, const std::string& tabId,
                   const std::function<void(std::string_view older, std::string_view newer)>& read) {
  std::lock_guard lock(app.outputTails->mu);
  auto it = app.outputTails->value.find(tabId);
  if (it == app.outputTails->value.end() || it->second.size() == 0) return false;
  // Both views point into the tail itself and hold only while the lock does, so `read` must not
  // keep them.
  const auto [older, newer] = it->second.segments();
  read(older, newer);
  return true;
}

bool PhoneBacklog::send(std::string_view chunk) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    if (receiverClosed_) return false;
    // True keeps the subscription alive although the chunk is not stored.
    if (overrun_) return true;  // the tail taken at catch-up holds it
    // Only the first chunk after the receiver emptied the backlog wakes it; it takes the rest in
    // the same turn.
    if (items_.empty()) wake = wake_;
    // A sum equal to the limit still fits: with a limit of 100 and 90 bytes waiting, a chunk of 10
    // is kept and one of 11 drops everything. A single chunk above the limit overruns an empty
    // backlog too.
    if (bytes_ + chunk.size() > limit_) {
      items_.clear();
      bytes_ = 0;
      overrun_ = true;
    } else {
      items_.emplace_back(chunk);
      bytes_ += chunk.size();
    }
    cv_.notify_all();
  }
  // Called on a copy and without the lock, so the callback may itself call try_receive.
  if (wake) wake();
  return true;
}

void PhoneBacklog::set_wake(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  // A callback set after the receiver has gone is not stored, so whatever it captured is not kept
  // alive here.
  if (!receiverClosed_) wake_ = std::move(wake);
}

void PhoneBacklog::close_sender() {
  std::lock_guard lock(mu_);
  senderClosed_ = true;
  cv_.notify_all();
}

void PhoneBacklog::close_receiver() {
  std::lock_guard lock(mu_);
  receiverClosed_ = true;
  items_.clear();
  bytes_ = 0;
  wake_ = nullptr;
  cv_.notify_all();
}

pty::Received PhoneBacklog::try_receive(std::string& out) {
  std::lock_guard lock(mu_);
  // An overrun hides the sender's end: the receiver gets Timeout, fetches the tail, and sees
  // Closed only after that.
  if (items_.empty()) return senderClosed_ && !overrun_ ? pty::Received::Closed : pty::Received::Timeout;
  out = std::move(items_.front());
  items_.pop_front();
  bytes_ -= out.size();
  return pty::Received::Item;
}

pty::Received PhoneBacklog::receive(std::string& out, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  // An overrun ends the wait early and also comes back as Timeout, so Timeout does not prove that
  // the deadline has passed; overrun() tells the two apart.
  if (!cv_.wait_until(lock, deadline, [&] { return !items_.empty() || overrun_ || senderClosed_; })) {
    return pty::Received::Timeout;
  }
  if (items_.empty()) return senderClosed_ && !overrun_ ? pty::Received::Closed : pty::Received::Timeout;
  out = std::move(items_.front());
  items_.pop_front();
  bytes_ -= out.size();
  return pty::Received::Item;
}

bool PhoneBacklog::overrun() const {
  std::lock_guard lock(mu_);
  return overrun_;
}

bool PhoneBacklog::take_overrun() {
  std::lock_guard lock(mu_);
  return std::exchange(overrun_, false);
}

PhoneSubscription pty_attach_subscriber(AppState& app, const std::string& tabId, size_t backlogLimit) {
  auto backlog = std::make_shared<PhoneBacklog>(backlogLimit);
  // Made in place: a temporary SenderEnd would close the backlog as it goes.
  auto end = std::shared_ptr<SenderEnd>(new SenderEnd{backlog});
  const uint64_t id = pty::next_pty_gen();
  {
    std::lock_guard lock(app.phoneSubscribers->mu);
    // Once listed, output is kept from this moment, even before the caller begins to receive.
    app.phoneSubscribers->value[tabId].push_back(
        PhoneSubscriber{id, [end](std::string_view chunk) { return end->backlog->send(chunk); }});
  }
  return PhoneSubscription{id, SubscriberReceiver(std::move(backlog))};
}

std::optional<std::string> pty_catch_up_tail(AppState& app, const std::string& tabId, SubscriberReceiver& receiver) {
  // A quick look that spares the tails' lock in the usual case; take_overrun below decides.
  if (!receiver.backlog().overrun()) return std::nullopt;
  std::string tail;
  {
    // The reader feeds the tail and then the backlogs under this lock: taken together here, no
    // output falls between the tail and what the backlog gets next, and none comes twice.
    std::lock_guard lock(app.outputTails->mu);
    if (!receiver.backlog().take_overrun()) return std::nullopt;
    auto it = app.outputTails->value.find(tabId);
    if (it == app.outputTails->value.end() || it->second.size() == 0) return std::nullopt;
    tail = it->second.snapshot();
  }
  // "ab\ncd" becomes "cd". A tail without a line break, or with its first one at the very end,
  // stays whole rather than becoming empty.
  if (const size_t line = tail.find('\n'); line != std::string::npos && line + 1 < tail.size()) tail.erase(0, line + 1);
  return tail;
}

void pty_detach_subscriber(AppState& app, const std::string& tabId, uint64_t id) {
  std::lock_guard lock(app.phoneSubscribers->mu);
  auto it = app.phoneSubscribers->value.find(tabId);
  if (it == app.phoneSubscribers->value.end()) return;
  // Erasing the entry drops the table's copy of the send function; if it was the last, the
  // backlog's sender side closes here.
  std::erase_if(it->second, [&](const PhoneSubscriber& s) { return s.id == id; });
  if (it->second.empty()) app.phoneSubscribers->value.erase(it);
}

void pty_write_raw(AppState& app, const std::string& tabId, std::string_view bytes) {
  // write_in_turn releases this lock before it writes, so a slow terminal does not hold up the
  // session table.
  std::unique_lock lock(app.sessions->mu);
  auto it = app.sessions->value.find(tabId);
  if (it == app.sessions->value.end()) return;
  (void)write_in_turn(lock, *it->second, bytes);
}

}  // namespace quelt_lib::terminals
