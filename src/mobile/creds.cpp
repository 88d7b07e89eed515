#include "mobile/creds.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <system_error>

#include "core/fs.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"

namespace quelt_lib::mobile {

namespace {

namespace json = core::json;

struct CredsLock {
  std::mutex mu;
  // What could not be saved; it stands for the file until a save succeeds or the pairing is forgotten.
  std::optional<MobileCreds> unsaved;
};

CredsLock& creds_lock() {
  static auto* lock = new CredsLock;  // used by detached threads while the process exits
  return *lock;
}

std::atomic<uint64_t>& epoch() {
  static std::atomic<uint64_t> value{0};
  return value;
}

std::optional<MobileCreds> parse_creds(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  MobileCreds creds;
  bool token = false, room = false;
  for (const json::Member& m : parsed->members()) {
    const bool isToken = m.key == "token";
    if (!isToken && m.key != "room") continue;
    bool& seen = isToken ? token : room;
    if (seen || !m.value.is_string()) return std::nullopt;
    seen = true;
    (isToken ? creds.token : creds.room) = m.value.str();
  }
  if (!token) return std::nullopt;
  return creds;
}

MobileCreds current_locked(CredsLock& lock) {
  if (lock.unsaved) return *lock.unsaved;
  return read_mobile_creds();
}

void save_locked(CredsLock& lock, const MobileCreds& creds) {
  if (core::Status saved = write_mobile_creds(creds); !saved) {
    std::fprintf(stderr, "移动端配对信息无法保存，本次运行内沿用内存中的值: %s\n", saved.error().c_str());
    lock.unsaved = creds;
  } else {
    lock.unsaved.reset();
  }
}

}  // namespace

std::filesystem::path mobile_creds_path() { return core::app_data_dir() / "mobile.json"; }

MobileCreds read_mobile_creds() {
  auto read = core::read_file_limited(mobile_creds_path(), 64 * 1024);
  if (!read || read->truncated) return {};
  return parse_creds(read->bytes).value_or(MobileCreds{});
}

core::Status write_mobile_creds(const MobileCreds& creds) {
  json::ordered_json out;
  out["token"] = creds.token;
  out["room"] = creds.room;
  return core::atomic_write(mobile_creds_path(), json::to_pretty(out), 0600);
}

std::string mobile_token() {
  CredsLock& lock = creds_lock();
  std::lock_guard guard(lock.mu);
  MobileCreds creds = current_locked(lock);
  if (!creds.token.empty()) return creds.token;
  creds.token = core::uuid_v4();
  save_locked(lock, creds);
  epoch().fetch_add(1);
  return creds.token;
}

std::string mobile_room() {
  CredsLock& lock = creds_lock();
  std::lock_guard guard(lock.mu);
  MobileCreds creds = current_locked(lock);
  if (!creds.room.empty()) return creds.room;
  creds.room = core::uuid_v4();
  save_locked(lock, creds);
  return creds.room;
}

void forget_mobile_creds() {
  CredsLock& lock = creds_lock();
  {
    std::lock_guard guard(lock.mu);
    std::error_code ignored;
    std::filesystem::remove(mobile_creds_path(), ignored);
    lock.unsaved.reset();
  }
  epoch().fetch_add(1);
}

uint64_t pairing_epoch() { return epoch().load(); }

}  // namespace quelt_lib::mobile
