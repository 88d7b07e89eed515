/*
 * Stores shared objects under a per-type key and hands them out again as shared pointers. Each
 * registry guards its entries with its own mutex, while a separate one guards the slot that holds
 * the process-wide registry. An object found stays alive for its holder even if the registry is
 * replaced.
 */
#include "state/state_registry.hpp"

#include <cxxabi.h>

#include <cstdlib>

namespace quelt_lib {

namespace {

std::string readable_name(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  if (status != 0 || demangled == nullptr) return type.name();
  std::string name(demangled);
  // __cxa_demangle allocates with malloc, so the buffer must go back through free.
  std::free(demangled);
  return name;
}

std::mutex& app_registry_mutex() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<StateRegistry>& app_registry_slot() {
  // Never destroyed: detached threads may still look states up while the process exits.
  static auto* slot = new std::shared_ptr<StateRegistry>(std::make_shared<StateRegistry>());
  return *slot;
}

}  // namespace

bool StateRegistry::insert(Key key, const std::type_info& type, std::shared_ptr<void> object) {
  // The name is built before locking, which keeps the demangling out of the locked section.
  std::string name = readable_name(type);
  std::lock_guard<std::mutex> lock(mu_);
  for (const Entry& e : entries_) {
    if (e.key == key) return false;
  }
  entries_.push_back(Entry{key, std::move(name), std::move(object)});
  return true;
}

std::shared_ptr<void> StateRegistry::find(Key key) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const Entry& e : entries_) {
    if (e.key == key) return e.object;
  }
  return nullptr;
}

std::vector<std::string> StateRegistry::registered_types() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> names;
  names.reserve(entries_.size());
  for (const Entry& e : entries_) names.push_back(e.name);
  return names;
}

StateRegistry& app_registry() {
  // The lock covers only the slot lookup; the returned reference is used after it is released.
  std::lock_guard<std::mutex> lock(app_registry_mutex());
  return *app_registry_slot();
}

std::shared_ptr<StateRegistry> replace_app_registry(std::shared_ptr<StateRegistry> next) {
  if (!next) next = std::make_shared<StateRegistry>();
  std::lock_guard<std::mutex> lock(app_registry_mutex());
  // The old registry is moved out and returned, so it is not destroyed while the slot is locked.
  std::shared_ptr<StateRegistry> previous = std::move(app_registry_slot());
  app_registry_slot() = std::move(next);
  return previous;
}

}  // namespace quelt_lib
