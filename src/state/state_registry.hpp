// The long-lived state objects: each registered once at start, in a fixed order, and found by
// type from any thread for the rest of the process.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

namespace quelt_lib {

class StateRegistry {
 public:
  // False, and nothing changes, when the object is null or its type is registered already.
  template <class T>
  bool manage(std::shared_ptr<T> object) {
    if (!object) return false;
    return insert(key_of<T>(), typeid(T), std::static_pointer_cast<void>(std::move(object)));
  }

  // The registered object of type T, or null. T need only be declared here, so that a command can
  // name the state type of a module that is not built yet and fail cleanly until it registers.
  template <class T>
  std::shared_ptr<T> try_get() const {
    return std::static_pointer_cast<T>(find(key_of<T>()));
  }

  // The registered types' full names ("quelt_lib::AppState"), in the order of registration.
  std::vector<std::string> registered_types() const;

 private:
  // One address per type; unlike typeid it works for types that are only declared.
  template <class T>
  struct TypeTag {
    static constexpr char id = 0;
  };
  using Key = const void*;
  template <class T>
  static Key key_of() {
    return &TypeTag<std::remove_cv_t<T>>::id;
  }

  struct Entry {
    Key key;
    std::string name;
    std::shared_ptr<void> object;
  };

  bool insert(Key key, const std::type_info& type, std::shared_ptr<void> object);
  std::shared_ptr<void> find(Key key) const;

  mutable std::mutex mu_;
  std::vector<Entry> entries_;  // registration order; a few dozen at most, so a scan is enough
};

// The process-wide registry that the bootstrap fills and the command layer reads.
StateRegistry& app_registry();

// Puts `next` in place of the process-wide registry and returns the one it replaces. For tests,
// while no command is running: a body holds the registry by reference while it reads its states.
std::shared_ptr<StateRegistry> replace_app_registry(std::shared_ptr<StateRegistry> next);

}  // namespace quelt_lib
