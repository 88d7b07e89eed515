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
  void set(T value) {
    auto next = std::make_shared<const T>(std::move(value));
    std::lock_guard lock(mu_);
    value_ = std::move(next);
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
