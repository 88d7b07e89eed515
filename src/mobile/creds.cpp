#include "mobile/creds.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <system_error>

#include "core/fs.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/log.hpp"

namespace quelt_lib::mobile {

namespace {

namespace json = core::json;

struct CredsLock {
  std::mutex mu;
  // The pairing as last read, created or moved on; once held it stands for the file, which is
  // not read again until the pairing is forgotten with the file gone.
  std::optional<MobileCreds> held;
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

// Only a file that is not there means "never paired": a read that fails otherwise (descriptors
// running short, a passing I/O error) must not lead to a new token that locks the paired phone out.
core::Result<MobileCreds> load_creds() {
  const std::filesystem::path path = mobile_creds_path();
  auto read = core::read_file_limited(path, 64 * 1024);
  if (!read) {
    std::error_code ec;
    if (std::filesystem::status(path, ec).type() == std::filesystem::file_type::not_found) return MobileCreds{};
    return core::fail(read.error());
  }
  if (read->truncated) return MobileCreds{};
  return parse_creds(read->bytes).value_or(MobileCreds{});
}

// Null when the pairing cannot be read now; the next call tries again.
MobileCreds* held_locked(CredsLock& lock) {
  if (lock.held) return &*lock.held;
  core::Result<MobileCreds> loaded = load_creds();
  if (!loaded) {
    core::log_line("移动端配对信息暂时无法读取，稍后重试: %s", loaded.error().c_str());
    return nullptr;
  }
  lock.held = std::move(*loaded);
  return &*lock.held;
}

void save_locked(const MobileCreds& creds) {
  if (core::Status saved = write_mobile_creds(creds); !saved) {
    core::log_line("移动端配对信息无法保存，本次运行内沿用内存中的值: %s", saved.error().c_str());
  }
}

}  // namespace

std::filesystem::path mobile_creds_path() { return core::app_data_dir() / "mobile.json"; }

MobileCreds read_mobile_creds() {
  core::Result<MobileCreds> loaded = load_creds();
  return loaded ? *loaded : MobileCreds{};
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
  MobileCreds* creds = held_locked(lock);
  if (!creds) return {};
  if (!creds->token.empty()) return creds->token;
  creds->token = core::uuid_v4();
  save_locked(*creds);
  epoch().fetch_add(1);
  return creds->token;
}

std::string mobile_room() {
  CredsLock& lock = creds_lock();
  std::lock_guard guard(lock.mu);
  MobileCreds* creds = held_locked(lock);
  if (!creds) return {};
  if (!creds->room.empty()) return creds->room;
  creds->room = core::uuid_v4();
  save_locked(*creds);
  return creds->room;
}

core::Status unpair_mobile_creds() {
  CredsLock& lock = creds_lock();
  core::Status removed;
  {
    std::lock_guard guard(lock.mu);
    const std::filesystem::path path = mobile_creds_path();
    std::error_code ec, statusEc;
    std::filesystem::remove(path, ec);
    if (!ec || std::filesystem::symlink_status(path, statusEc).type() == std::filesystem::file_type::not_found) {
      lock.held.reset();
    } else {
      // The old token must not come back from the file that stayed: the new pairing is held in
      // memory for the run, saved over the old one where that still works.
      removed = core::fail(std::string(kUnpairFileKept) + " (" + ec.message() + ")");
      lock.held = MobileCreds{core::uuid_v4(), core::uuid_v4()};
      save_locked(*lock.held);
    }
  }
  epoch().fetch_add(1);
  return removed;
}

void forget_mobile_creds() { (void)unpair_mobile_creds(); }

uint64_t pairing_epoch() { return epoch().load(); }

}  // namespace quelt_lib::mobile
