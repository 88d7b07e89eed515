// A value that one side replaces while others read it (a sender or a sink that a subsystem
// installs when it starts): readers take a shared copy and use it outside the lock.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace quelt_lib::core {

template <class T>
class Replaceable {
 public:
  Replaceable() = default;
  // Readers see `initial` until the first set.
  explicit Replaceable(T initial) : value_(std::make_shared<const T>(std::move(initial))) {}

  void set(T value) {
    auto next = std::make_shared<const T>(std::move(value));
    std::lock_guard lock(mu_);
    value_ = std::move(next);
  }
  // Builds the next value from the one in force (a default T before any) under the lock, so two
  // changers of different parts never lose each other's change. `change` only edits the copy: it
  // must not call the slot's value nor touch this slot.
  template <class Change>
  void update(Change change) {
    std::lock_guard lock(mu_);
    T next = value_ ? *value_ : T{};
    change(next);
    value_ = std::make_shared<const T>(std::move(next));
  }
  // Null until the first set.
  std::shared_ptr<const T> get() const {
    std::lock_guard lock(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const T> value_;
};

}  // namespace quelt_lib::core
