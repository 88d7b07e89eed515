// Result<T>: a value or a user-facing error message. Used wherever a failure is reported as text.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace quelt_lib::core {

struct Error {
  std::string message;
};

inline Error fail(std::string message) { return Error{std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }

  const std::string& error() const { return std::get<1>(v_).message; }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : failed_(true), message_(std::move(e.message)) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return message_; }

 private:
  bool failed_ = false;
  std::string message_;
};

using Status = Result<void>;

namespace detail {
// QUELT_TRY's yield: the value for a Result<T>, nothing for a Status.
template <class T>
T try_value(Result<T>&& r) {
  return std::move(r).value();
}
template <class T>
T try_value(const Result<T>& r) {
  return r.value();
}
inline void try_value(Result<void>&&) {}
inline void try_value(const Result<void>&) {}
}  // namespace detail

}  // namespace quelt_lib::core

// QUELT_TRY(expr): the value of a Result<T> (nothing for a Status), or the enclosing function
// returns core::fail with the error unchanged. A statement expression (GCC and clang); a named
// Result passed in is copied from, a temporary moved from.
#define QUELT_TRY(...) QUELT_TRY_IMPL_(QUELT_TRY_CAT_(quelt_try_, __COUNTER__), __VA_ARGS__)
#define QUELT_TRY_IMPL_(r, ...)                                            \
  __extension__({                                                          \
    auto&& r = (__VA_ARGS__);                                              \
    if (!r) return ::quelt_lib::core::fail(r.error());                     \
    ::quelt_lib::core::detail::try_value(static_cast<decltype(r)&&>(r));   \
  })
#define QUELT_TRY_CAT_(a, b) QUELT_TRY_CAT2_(a, b)
#define QUELT_TRY_CAT2_(a, b) a##b

// QUELT_RETURN_IF_ERROR(result): for a Result that is checked here and used as one afterwards.
#define QUELT_RETURN_IF_ERROR(result)                                   \
  do {                                                                  \
    if (!(result)) return ::quelt_lib::core::fail((result).error());    \
  } while (0)
