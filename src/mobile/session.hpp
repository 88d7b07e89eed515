// One phone session on an open WebSocket, LAN or relay: authentication by `hello`, keep-alive,
// the phone's messages, the terminals it attached, and the only writer of its socket. Each pass
// reads for at most the read limit (cut short when another thread queues a frame), then writes the
// attached terminals' output and everything queued meanwhile. The session ends when the phone goes, falls silent, sends no
// hello in time, or when the gateway generation or the pairing moves on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "mobile/client_msg.hpp"
#include "mobile/job_runner.hpp"
#include "mobile/mobile_state.hpp"
#include "mobile/published.hpp"
#include "terminals/phone.hpp"

namespace quelt_lib::net::ws {
class Connection;
}

namespace quelt_lib::mobile {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

struct SessionOptions {
  SteadyClock now = [] { return std::chrono::steady_clock::now(); };
  std::chrono::milliseconds readLimit{20};
  std::chrono::milliseconds pingAfter{30'000};
  std::chrono::milliseconds dropAfter{90'000};
  // A LAN phone that has not authenticated by then is dropped; zero for none (relay links).
  std::chrono::milliseconds helloWithin{30'000};
  // A frame queued by another thread ends the pass's read at once; off, it waits for the read
  // limit (tests that queue several frames for one pass).
  bool wakeOnQueue = true;
  // LAN: when the hello clock started (the connection's accept); none, the session's start.
  std::optional<std::chrono::steady_clock::time_point> acceptedAt;
  // LAN: the socket's message limit from the first accepted hello on (it is small before); zero
  // keeps it.
  size_t maxMessageAfterHello = 0;
  // LAN: called on the first accepted hello, so the gateway stops counting the connection as
  // unauthenticated.
  std::function<void()> onAuthenticated;
  // The pairing epoch the session belongs to; none: the one at its start. A relay link registers
  // its token before the session starts, so it passes the epoch that token was read under.
  std::optional<uint64_t> pairingEpoch;
};

// The lock a peer reset takes while it filters queued git-diff answers out, and the epoch it
// raises; a git-diff job queues its answer under the lock only while the epoch is the one it noted.
// Only the session's thread raises it, so that thread may read it without the lock.
struct GitDiffEpoch {
  std::mutex mu;
  std::atomic<uint64_t> value{0};
};

struct PhoneWatch;

struct PhoneSession {
  uint64_t connId = 0;
  std::string token;
  bool authenticated = false;
  std::optional<std::string> videoLink;
  std::map<std::string, terminals::PhoneSubscription> attached;
  // The tabs whose phone-viewer count this connection raised, apart from the subscriptions: an
  // output channel that closes leaves `attached` but the count is still this connection's to lower.
  std::set<std::string> viewing;
  std::shared_ptr<PhoneWatch> watch;  // the folder the phone is looking at, if any
  OutboundSender outbound = std::make_shared<Outbound>();
  std::shared_ptr<GitDiffEpoch> gitDiff = std::make_shared<GitDiffEpoch>();
  // The connection's slow requests; the session's thread alone submits.
  std::shared_ptr<JobRunner> jobs = std::make_shared<JobRunner>();
  GatewayHandles handles;

  // Writes at once, ahead of the output and the queue of this pass (the tail on attach); false
  // when the write failed.
  std::function<bool(std::string)> direct = [](std::string) { return false; };

  void queue(std::string frame) { outbound->send_text(std::move(frame)); }
};

// A handler of one kind of message, run on the session's thread.
using PhoneHandler = std::function<void(PhoneSession& session, const ClientMsg& message)>;
// The dispatch table: fills (or, with an empty handler, clears) the entry of `kind`. `hello` and
// `ping` are the session's own; a kind without a handler is read and then ignored.
void set_phone_handler(MsgKind kind, PhoneHandler handler);
// Runs the kind's handler on the caller's thread, as the loop does for an authenticated phone.
void dispatch_phone_message(PhoneSession& session, const ClientMsg& message);

// Removes what a connection left in the shared tables: its connection table entry, its video link,
// its terminal subscriptions, the viewer counts it raised, and its folder watch.
void release_phone_connection(PhoneSession& session);
// The subscriptions and viewer counts alone (a session end or a peer reset).
void release_phone_terminals(PhoneSession& session);

// What the session runs on: a LAN phone's own socket, or a relay link, which carries the relay's
// control frames and has no hello deadline (the relay's peer may come much later).
enum class PhoneTransport { Lan, Relay };

// Runs until the session ends, or at once when `generation` no longer holds `startGeneration`; the
// caller closes the socket afterwards. True only when a relay displaced this desktop.
bool mobile_session_loop(const GatewayHandles& handles, net::ws::Connection& ws, const Generation& generation,
                         uint64_t startGeneration, const SessionOptions& options = {},
                         PhoneTransport transport = PhoneTransport::Lan);

// What the two session-ending lines and the refusals say.
inline constexpr const char* kSilentLine = "移动端链路 90s 无任何 inbound 帧，判定半开断开";
inline constexpr const char* kDisplacedLine = "移动端中继：本机被另一个桌面实例顶号，转入长退避重连";
inline constexpr const char* kNotAuthenticated = "未鉴权";
inline constexpr const char* kAuthFailed = "鉴权失败";
inline constexpr uint16_t kDisplacedCloseCode = 4000;

}  // namespace quelt_lib::mobile
