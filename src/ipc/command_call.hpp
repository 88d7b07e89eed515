// What a command body receives: the call's name and arguments with typed readers that fail in the
// command layer's own words, and the registered state objects. A body reads all its parameters
// first, in declaration order, so the first one that fails is the one reported.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "state/state_registry.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace quelt_lib {

// A body's answer: a value serialised as compact JSON (null for a body without a result), or the
// error message that the call fails with.
using CommandResult = core::Result<core::json::ordered_json>;

// The value of a body without a result.
inline core::json::ordered_json null_answer() { return core::json::ordered_json(nullptr); }
// A step that only succeeds or fails, as the body's answer: null, or its error.
inline CommandResult from_status(const core::Status& status) {
  QUELT_RETURN_IF_ERROR(status);
  return null_answer();
}

// A parameter that cannot be filled. Its message is the whole answer; the body goes no further.
class ParamError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "invalid args `<key>` for command `<name>`: <reason>"
class ArgError : public ParamError {
 public:
  ArgError(std::string_view command, std::string_view key, std::string_view reason);
};

// A state object of the parameter's type was never registered.
class StateError : public ParamError {
 public:
  StateError(std::string_view command, std::string_view param);
};

// True for the argument keys whose text reaches the file system or another program as a path, a
// name or an id: "path", "paths", "cwd", "dest", "base", "name", "title", "branch", "baseRef",
// "id", and every key ending in "Path", "Paths", "Dir", "Name", "Id" or "Ids".
bool names_path_or_name(std::string_view key);

// "参数 <key> 含有空字符(NUL),已拒绝": the answer when such an argument holds a NUL byte.
std::string nul_refused_message(std::string_view key);

// Converts one argument value; a wrong form throws core::json::ReadError with the reader's text.
// Defined for std::string, bool, uint16_t, uint32_t, uint64_t, int32_t, int64_t, double,
// core::json::Value (anything), std::vector<uint64_t> and std::vector<std::string>.
template <class T>
T read_arg(const core::json::Value& v);

class CommandCall {
 public:
  // The arguments object (keys in camelCase), or the raw bytes of a call that sent no object.
  using Args = std::variant<core::json::Value, std::string>;

  CommandCall(std::string_view name, Args args, StateRegistry& registry);

  std::string_view name() const { return name_; }
  const Args& args() const { return args_; }

  // Required: an absent key fails; null is handed to the reader, which refuses it for most types.
  // Text under a key that names a path, a folder, a name or an id is refused when it holds a NUL
  // byte (see names_path_or_name), since the system calls would cut it there.
  template <class T>
  T arg(std::string_view key) const {
    T value = arg_with(key, &read_arg<T>);
    refuse_nul(key, value);
    return value;
  }
  // Optional: an absent key or null gives nullopt.
  template <class T>
  std::optional<T> opt_arg(std::string_view key) const {
    std::optional<T> value = opt_arg_with(key, &read_arg<T>);
    if (value) refuse_nul(key, *value);
    return value;
  }

  // The same with a reader of one's own (a record), called as read(const core::json::Value&).
  template <class Read>
  auto arg_with(std::string_view key, Read&& read) const {
    const core::json::Value& v = required_value(key);
    try {
      return read(v);
    } catch (const core::json::ReadError& e) {
      throw ArgError(name_, key, e.what());
    }
  }
  template <class Read>
  auto opt_arg_with(std::string_view key, Read&& read) const
      -> std::optional<decltype(read(std::declval<const core::json::Value&>()))> {
    const core::json::Value* v = optional_value(key);
    if (v == nullptr) return std::nullopt;
    try {
      return read(*v);
    } catch (const core::json::ReadError& e) {
      throw ArgError(name_, key, e.what());
    }
  }

  // For a synchronous body whose last step may wait on something outside the application (a
  // terminal that stopped reading): the body does its ordered part on the calling thread, then
  // returns this. The call is answered with what `rest` returns, from a task on the shared
  // runtime, and the calling thread goes on at once.
  CommandResult answer_later(std::function<CommandResult()> rest) {
    later_ = std::move(rest);
    return null_answer();
  }
  // What answer_later was handed, taken out of the call; empty when the body answered itself.
  std::function<CommandResult()> take_later() { return std::exchange(later_, {}); }

  // For a body whose rest runs long (a headless agent run of minutes): the rest runs on a thread
  // of its own with this name, so that it never holds one of the runtime's workers.
  CommandResult answer_on_thread(std::string threadName, std::function<CommandResult()> rest) {
    laterThread_ = std::move(threadName);
    return answer_later(std::move(rest));
  }
  // The name answer_on_thread was given; empty for a rest that runs on the runtime.
  std::string take_later_thread() { return std::exchange(laterThread_, {}); }

  // For a body whose answer is large (a list of 50,000 paths): the answer already written as
  // to_compact would write it (core::json::to_compact_strings), sent as it is rather than built as
  // a value and written again. Not with answer_later.
  CommandResult answer_compact(std::string json) {
    compact_ = std::move(json);
    return null_answer();
  }
  // What answer_compact was handed, taken out of the call; nullopt when the body answered a value.
  std::optional<std::string> take_compact() { return std::exchange(compact_, std::nullopt); }

  // The registered object of type T; `param` is the body's name for it, used in the error.
  template <class T>
  std::shared_ptr<T> state(std::string_view param) const {
    std::shared_ptr<T> object = registry_.try_get<T>();
    if (!object) throw StateError(name_, param);
    return object;
  }

 private:
  void refuse_nul(std::string_view key, const std::string& value) const;
  void refuse_nul(std::string_view key, const std::vector<std::string>& values) const;
  template <class T>
  void refuse_nul(std::string_view, const T&) const {}

  const core::json::Value* lookup(std::string_view key) const;  // null: absent
  const core::json::Value& required_value(std::string_view key) const;
  const core::json::Value* optional_value(std::string_view key) const;  // null: absent or null

  std::string name_;
  Args args_;
  StateRegistry& registry_;
  std::function<CommandResult()> later_;
  std::string laterThread_;
  std::optional<std::string> compact_;
};

template <>
std::string read_arg<std::string>(const core::json::Value& v);
template <>
bool read_arg<bool>(const core::json::Value& v);
template <>
uint16_t read_arg<uint16_t>(const core::json::Value& v);
template <>
uint32_t read_arg<uint32_t>(const core::json::Value& v);
template <>
uint64_t read_arg<uint64_t>(const core::json::Value& v);
template <>
int32_t read_arg<int32_t>(const core::json::Value& v);
template <>
int64_t read_arg<int64_t>(const core::json::Value& v);
template <>
double read_arg<double>(const core::json::Value& v);
template <>
core::json::Value read_arg<core::json::Value>(const core::json::Value& v);
template <>
std::vector<uint64_t> read_arg<std::vector<uint64_t>>(const core::json::Value& v);
template <>
std::vector<std::string> read_arg<std::vector<std::string>>(const core::json::Value& v);

}  // namespace quelt_lib
