/*
 * Hands out generation numbers and finds a session by tab and generation, returning it together
 * with the table lock that protects it.
 */
#include "pty/pty_session.hpp"

namespace quelt_lib::pty {

namespace {
// Starts at 1 because the lookup treats 0 as no generation.
std::atomic<uint64_t> g_ptyGenCounter{1};
}  // namespace

uint64_t next_pty_gen() { return g_ptyGenCounter.fetch_add(1, std::memory_order_relaxed); }

std::optional<CurrentSession> lock_session_if_current(std::mutex& mu, SessionMap& sessions,
                                                      const std::string& tabId, uint64_t ptyGen) {
  std::unique_lock lock(mu);
  if (sessions.empty() || ptyGen == 0) return std::nullopt;
  auto it = sessions.find(tabId);
  if (it == sessions.end() || it->second->ptyGen != ptyGen) return std::nullopt;
  // The raw pointer is good only while the moved lock is held.
  return CurrentSession{std::move(lock), it->second.get()};
}

}  // namespace quelt_lib::pty
