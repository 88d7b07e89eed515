// One running terminal incarnation as the session table holds it, the process-wide generation
// counter, and the guarded lookup by (tab id, generation) that everything outside the table uses.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/http_server.hpp"
#include "pty/pty_process.hpp"

namespace quelt_lib::pty {

// The per-session model relay: its base URL and its server. Dropping the handle stops the relay,
// so a discarded session or a refused start can never leave one running; stopping never waits
// (the session table's lock may be held), and a forward in progress still finishes.
class RelayHandle {
 public:
  RelayHandle(std::string address, std::unique_ptr<core::http::Server> server)
      : address_(std::move(address)), server_(std::move(server)) {}
  RelayHandle(RelayHandle&&) noexcept = default;
  RelayHandle& operator=(RelayHandle&& other) noexcept {
    if (this != &other) {
      stop_now();
      address_ = std::move(other.address_);
      server_ = std::move(other.server_);
    }
    return *this;
  }
  RelayHandle(const RelayHandle&) = delete;
  RelayHandle& operator=(const RelayHandle&) = delete;
  ~RelayHandle() { stop_now(); }

  const std::string& address() const { return address_; }
  void stop_now() {
    if (server_) core::http::stop_in_background(std::move(server_));
  }

 private:
  std::string address_;
  std::unique_ptr<core::http::Server> server_;
};

struct PtySession {
  std::optional<std::string> settingsPath;  // the per-start agy settings file
  std::optional<RelayHandle> relay;
  std::unique_ptr<PtyMaster> master;
  std::shared_ptr<PtyWriter> writer;  // shared with writes in progress, which run unlocked
  std::unique_ptr<ChildKiller> killer;
  uint64_t ptyGen = 0;
  bool localAgy = false;       // agy on this machine: the account-switch rules apply
  bool loginTerminal = false;  // the account-switch login terminal: typed input only

  // Sends the hang-up signal to the child; a child that is gone is no error.
  void kill() const {
    if (killer) (void)killer->kill();
  }
};

// 1, 2, 3 … for the whole process; also the source of phone subscriber ids. Never 0.
uint64_t next_pty_gen();

using SessionMap = std::unordered_map<std::string, std::shared_ptr<PtySession>>;

// The held table lock and the tab's session, only while the table holds that very incarnation.
struct CurrentSession {
  std::unique_lock<std::mutex> lock;
  PtySession* session;
};

// Locks the table; nothing (and the lock released) when the table is empty, the tab is absent,
// `ptyGen` is 0 or the tab holds another generation.
std::optional<CurrentSession> lock_session_if_current(std::mutex& mu, SessionMap& sessions,
                                                      const std::string& tabId, uint64_t ptyGen);

}  // namespace quelt_lib::pty
