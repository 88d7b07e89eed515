#include "core/thread.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <system_error>

#include "core/fs.hpp"

namespace quelt_lib::core {

namespace {

constexpr size_t kOsNameMax = 15;  // Linux keeps 16 bytes including the terminator

struct Registry {
  std::mutex mu;
  uint64_t next_key = 1;
  std::map<uint64_t, std::string> names;  // by start order
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: detached threads may outlive main
  return *r;
}

thread_local std::string t_name;

uint64_t register_name(const std::string& name) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  uint64_t key = r.next_key++;
  r.names.emplace(key, name);
  return key;
}

void unregister_name(uint64_t key) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.names.erase(key);
}

std::string os_name(const std::string& name) {
  if (name.size() <= kOsNameMax) return name;
  size_t cut = kOsNameMax;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut);
}

// The thread's entry: names itself, runs the body, and leaves the registry on the way out,
// even when the body throws.
std::function<void()> named_body(uint64_t key, std::string name, std::function<void()> body) {
  return [key, name = std::move(name), body = std::move(body)]() {
    struct Leave {
      uint64_t key;
      ~Leave() { unregister_name(key); }
    } leave{key};
    t_name = name;
    (void)pthread_setname_np(pthread_self(), os_name(name).c_str());
    body();
  };
}

}  // namespace

Result<std::thread> spawn_named(std::string name, std::function<void()> body) {
  // Registered before the start, so the name is listed as soon as this returns.
  uint64_t key = register_name(name);
  try {
    return std::thread(named_body(key, std::move(name), std::move(body)));
  } catch (const std::system_error& e) {
    unregister_name(key);
    return fail(os_error_text(e.code().value()));
  }
}

Status spawn_named_detached(std::string name, std::function<void()> body) {
  Result<std::thread> t = spawn_named(std::move(name), std::move(body));
  QUELT_RETURN_IF_ERROR(t);
  t->detach();
  return {};
}

std::string current_thread_name() { return t_name; }

std::vector<std::string> running_thread_names() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  std::vector<std::string> out;
  out.reserve(r.names.size());
  for (const auto& [key, name] : r.names) out.push_back(name);
  return out;
}

}  // namespace quelt_lib::core
