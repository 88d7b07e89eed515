// The channels between workers: a bounded one from a reader to a batcher task of its own (the
// reader waits while it is full), unbounded ones for queues bounded elsewhere, and the one-shot
// "done" signal to a terminal's exit waiter.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace quelt_lib::pty {

enum class Received { Item, Timeout, Closed };

template <class T>
class Channel {
 public:
  // capacity 0: unbounded.
  explicit Channel(size_t capacity = 0) : capacity_(capacity) {}

  // Waits while the channel is full; false when the receiver has gone (the item is dropped).
  bool send(T item) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return receiverClosed_ || capacity_ == 0 || items_.size() < capacity_; });
    if (receiverClosed_) return false;
    items_.push_back(std::move(item));
    cv_.notify_all();
    return true;
  }

  // Drops every item still waiting and queues `item` alone: an abort that must not wait behind
  // data that will never be taken. False when the receiver has gone.
  bool replace_pending(T item) {
    std::lock_guard lock(mu_);
    if (receiverClosed_) return false;
    items_.clear();
    items_.push_back(std::move(item));
    cv_.notify_all();
    return true;
  }

  // No more items will come; the receiver sees Closed once the queue is drained.
  void close_sender() {
    std::lock_guard lock(mu_);
    senderClosed_ = true;
    cv_.notify_all();
  }

  // The receiver has gone: waiting and later sends fail.
  void close_receiver() {
    std::lock_guard lock(mu_);
    receiverClosed_ = true;
    items_.clear();
    cv_.notify_all();
  }

  // The next item; Timeout at the deadline (none: wait as long as it takes); Closed when the
  // sender has gone and every item has been taken.
  Received receive(T& out, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
    std::unique_lock lock(mu_);
    auto ready = [&] { return !items_.empty() || senderClosed_; };
    if (deadline) {
      if (!cv_.wait_until(lock, *deadline, ready)) return Received::Timeout;
    } else {
      cv_.wait(lock, ready);
    }
    if (items_.empty()) return Received::Closed;
    out = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return Received::Item;
  }

  // Without waiting: Timeout stands for "nothing yet".
  Received try_receive(T& out) {
    std::lock_guard lock(mu_);
    if (items_.empty()) return senderClosed_ ? Received::Closed : Received::Timeout;
    out = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return Received::Item;
  }

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool senderClosed_ = false;
  bool receiverClosed_ = false;
};

// The batcher's "everything delivered" message to the exit waiter.
class DoneSignal {
 public:
  void notify() {
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  }
  // True when the signal came before the deadline.
  bool wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [&] { return done_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

}  // namespace quelt_lib::pty
